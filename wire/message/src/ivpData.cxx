#include <message/ivpData.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <cstddef>
#include <new>
#include <thread>

namespace {
// Free-list sizes last written to the log by GetBuffer and FreeBuffer.
std::atomic<size_t> lastLoggedGetSize{0};
std::atomic<size_t> lastLoggedFreeSize{0};

// True once for each new size above the pool size: the caller logs it.
bool NewSizeToLog(std::atomic<size_t>& lastLogged, size_t size)
{
  return size > static_cast<size_t>(IVPDataBufferManager::PoolSize) && lastLogged.exchange(size) != size;
}

IVPData* NewBuffer()
{
  IVPData* buffer = new (std::nothrow) IVPData();
  if (buffer == nullptr)
    throw FCNullPointerReference("../src/message/ivpData", __LINE__);
  return buffer;
}
}  // namespace

namespace {
const BYTE zeroStorage[IVPData::Capacity] = {};
}

IVPData::IVPData() : PBYTEArray(zeroStorage, Capacity)  // the storage, allocated once
{}

bool IVPData::SetSize(PINDEX newSize)
{
  if (newSize < 0 || newSize > Capacity)
    return false;
  m_length = newSize;
  return true;
}

BYTE* IVPData::GetDataPointerAfterHeader()
{
  if (m_headerSize < 0 || m_headerSize > Capacity)
    return nullptr;
  return m_data.data() + m_headerSize;
}

PINDEX IVPData::GetSizeAfterHeader() const
{
  return m_length > m_headerSize ? m_length - m_headerSize : 0;
}

bool IVPData::SetSizeAfterHeader(PINDEX n)
{
  if (n < 0 || m_headerSize < 0 || n > Capacity - m_headerSize)
    return false;
  m_length = m_headerSize + n;
  return true;
}

BYTE& IVPData::operator[](PINDEX index)
{
  if (!PAssert(index >= 0 && index < Capacity, PInvalidArrayIndex)) {
    static thread_local BYTE scratch;
    scratch = 0;
    return scratch;
  }
  return m_data[static_cast<size_t>(index)];
}

BYTE IVPData::operator[](PINDEX index) const
{
  return index >= 0 && index < Capacity ? m_data[static_cast<size_t>(index)] : 0;
}

IVPDataBufferManager& IVPDataBufferManager::Instance()
{
  // Made on first use (thread-safe) and never destroyed while the program runs.
  static IVPDataBufferManager* instance = new IVPDataBufferManager();
  return *instance;
}

IVPDataBufferManager::IVPDataBufferManager()
{
  for (size_t i = 0; i < RingSize; ++i)
    m_ring[i].turn.store(i, std::memory_order_relaxed);
  for (PINDEX i = 0; i < PoolSize; ++i) {
    Enqueue(NewBuffer());
    ++m_buffersMade;
  }
}

IVPDataBufferManager::~IVPDataBufferManager()
{
  FCLOG(2, "~IVPDataBufferManager()");
  IVPData* buffer = nullptr;
  while (Dequeue(buffer))
    delete buffer;
}

// A place at position p holds turn p while it waits for a buffer, p + 1
// once it holds one, and p + RingSize once the buffer is taken (the turn of
// the position a lap later).
bool IVPDataBufferManager::Dequeue(IVPData*& buffer, size_t keep)
{
  size_t position = m_head.load(std::memory_order_relaxed);
  for (;;) {
    Place& place = m_ring[position & (RingSize - 1)];
    const size_t turn = place.turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - (position + 1));
    if (ahead < 0)
      return false;  // empty
    if (ahead > 0) {
      position = m_head.load(std::memory_order_relaxed);
      continue;
    }
    // The head is taken only while more than `keep` buffers lie beyond
    // it: a claim that succeeds did so with this head, so trims racing
    // each other never take the list below what they keep.
    if (keep > 0 && m_tail.load(std::memory_order_acquire) - position <= keep)
      return false;
    if (m_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
      buffer = place.buffer;
      place.buffer = nullptr;
      place.turn.store(position + RingSize, std::memory_order_release);
      return true;
    }
  }
}

bool IVPDataBufferManager::Enqueue(IVPData* buffer)
{
  size_t position = m_tail.load(std::memory_order_relaxed);
  for (;;) {
    Place& place = m_ring[position & (RingSize - 1)];
    const size_t turn = place.turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<std::ptrdiff_t>(turn - position);
    if (ahead == 0) {
      if (m_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        place.buffer = buffer;
        place.turn.store(position + 1, std::memory_order_release);
        return true;
      }
      continue;
    }
    if (ahead < 0) {
      // The place's buffer of a lap earlier is still there (the ring is
      // full) or its taker has not yet handed the place on; that taker
      // goes on without waiting for anything, so its place is waited for.
      const size_t head = m_head.load(std::memory_order_acquire);
      if (position > head && position - head >= RingSize)
        return false;  // full
      std::this_thread::yield();
    }
    position = m_tail.load(std::memory_order_relaxed);
  }
}

size_t IVPDataBufferManager::FreeNow() const
{
  const size_t tail = m_tail.load(std::memory_order_acquire);
  const size_t head = m_head.load(std::memory_order_acquire);
  return tail > head ? tail - head : 0;
}

IVPData* IVPDataBufferManager::GetBuffer()
{
  const size_t free = FreeNow();
  if (NewSizeToLog(lastLoggedGetSize, free))
    FCLOG(2, "IVPDataBufferManager::GetBuffer(): dataBuffers.GetSize() = " << free);
  IVPData* taken = nullptr;
  if (Dequeue(taken))
    return taken;
  // The pool ran dry: a new buffer.
  IVPData* buffer = NewBuffer();
  const uint32_t made = ++m_buffersMade;
  FCLOG(4, "DataBuffers was empty; total dataBuffers reached " << made);
  return buffer;
}

void IVPDataBufferManager::FreeBuffer(IVPData* buffer)
{
  if (buffer == nullptr) {
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(): data was NULL!");
    return;
  }
  // Beyond PoolSize free buffers the one returned longest ago goes.
  const size_t free = FreeNow();
  if (NewSizeToLog(lastLoggedFreeSize, free))
    FCLOG(2, "IVPDataBufferManager::FreeBuffer(1): dataBuffers.GetSize() = " << free);
  IVPData* surplus = nullptr;
  while (Dequeue(surplus, static_cast<size_t>(PoolSize))) {
    delete surplus;
    --m_buffersMade;
    FCLOG(4, "Too many DataBuffers free, reducing size to 500");
  }
  if (Enqueue(buffer))
    return;
  delete buffer;
  --m_buffersMade;
  FCLOG(4, "Too many DataBuffers free, reducing size to 500");
}

uint32_t IVPDataBufferManager::GetBuffersMade() const
{
  return m_buffersMade.load();
}

PINDEX IVPDataBufferManager::GetFreeCount() const
{
  return static_cast<PINDEX>(FreeNow());
}
