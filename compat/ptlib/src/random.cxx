// PRandom over the standard library's Mersenne twister.
#include <ptlib/random.h>
#include <ptlib/tsamutex.h>

#include <mutex>
#include <utility>

namespace {

DWORD EntropySeed()
{
  std::random_device device;
  return static_cast<DWORD>(device());
}

// Guards SharedGenerator, whose engine changes with each number drawn; the Number functions hold
// it for the whole draw.
TsaMutex& SharedLock()
{
  static TsaMutex lock;
  return lock;
}

PRandom& SharedGenerator()
{
  static PRandom generator;
  return generator;
}

}  // namespace

PRandom::PRandom() : m_engine(EntropySeed()) {}

PRandom::PRandom(DWORD seed) : m_engine(seed) {}

void PRandom::SetSeed(DWORD seed)
{
  // The same seed starts the same sequence again.
  m_engine.seed(seed);
}

// Takes no lock, so threads that share one PRandom object must guard it themselves.
unsigned PRandom::Generate()
{
  return static_cast<unsigned>(m_engine());
}

unsigned PRandom::Generate(unsigned maximum)
{
  return Generate(0, maximum);
}

unsigned PRandom::Generate(unsigned minimum, unsigned maximum)
{
  // Both bounds are inclusive and may come in either order: 6 and 1 draw from 1 to 6. The swap is
  // needed because uniform_int_distribution requires minimum <= maximum.
  if (minimum > maximum)
    std::swap(minimum, maximum);
  std::uniform_int_distribution<unsigned> range(minimum, maximum);
  return range(m_engine);
}

unsigned PRandom::Number()
{
  TsaLockGuard guard(SharedLock());
  return SharedGenerator().Generate();
}

unsigned PRandom::Number(unsigned maximum)
{
  TsaLockGuard guard(SharedLock());
  return SharedGenerator().Generate(maximum);
}

unsigned PRandom::Number(unsigned minimum, unsigned maximum)
{
  TsaLockGuard guard(SharedLock());
  return SharedGenerator().Generate(minimum, maximum);
}
