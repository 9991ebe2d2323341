#include <testsupport/udpRelay.h>
#include <ptlib/tsamutex.h>

#include <random>

namespace testsupport {

UdpRelay::UdpRelay(WORD calleePort) : callee(calleePort)
{
  facingCaller.Listen(PIPSocket::Address::GetLoopback(), 0, 0);
  facingCallee.Listen(PIPSocket::Address::GetLoopback(), 0, 0);
  running = true;
  threads.emplace_back([this] { Pump(facingCaller, true); });
  threads.emplace_back([this] { Pump(facingCallee, false); });
}

UdpRelay::~UdpRelay()
{
  running = false;
  BYTE nothing = 0;
  facingCaller.WriteTo(&nothing, 0, PIPSocket::Address::GetLoopback(), facingCaller.GetPort());
  facingCallee.WriteTo(&nothing, 0, PIPSocket::Address::GetLoopback(), facingCallee.GetPort());
  for (auto& t : threads)
    t.join();
}

void UdpRelay::SetLoss(double drop, double duplicate, double reorder, bool dropAudioOnly)
{
  TsaLockGuard lock(mutex);
  dropShare = drop;
  duplicateShare = duplicate;
  reorderShare = reorder;
  lossOnlyForMini = dropAudioOnly;
}

std::vector<UdpRelay::Datagram> UdpRelay::Recorded()
{
  TsaLockGuard lock(mutex);
  return recorded;
}

void UdpRelay::Pump(PUDPSocket& in, bool towardsCallee)
{
  std::mt19937 random(towardsCallee ? 1234 : 5678);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::vector<uint8_t> held;
  uint8_t buffer[2000];
  while (running) {
    PIPSocket::Address from;
    WORD port = 0;
    if (!in.ReadFrom(buffer, sizeof(buffer), from, port)) {
      if (!running)
        break;
      continue;
    }
    if (!running)
      break;
    const int n = in.GetLastReadCount();
    if (n <= 0)
      continue;
    std::vector<uint8_t> bytes(buffer, buffer + n);
    PUDPSocket& out = towardsCallee ? facingCallee : facingCaller;
    PIPSocket::Address to = PIPSocket::Address::GetLoopback();
    WORD toPort;
    if (towardsCallee) {
      caller = port;
      toPort = callee;
    } else {
      toPort = caller.load();
    }
    if (silent)
      continue;
    double drop, duplicate, reorder;
    bool onlyMini;
    {
      TsaLockGuard lock(mutex);
      recorded.push_back({towardsCallee, bytes});
      drop = dropShare;
      duplicate = duplicateShare;
      reorder = reorderShare;
      onlyMini = lossOnlyForMini;
    }
    const bool mini = n >= 2 && (bytes[0] & 0x80) == 0;
    if ((!onlyMini || mini) && share(random) < drop) {
      ++dropped;
      continue;
    }
    if ((!onlyMini || mini) && held.empty() && share(random) < reorder) {
      held = bytes;  // goes out after the next one
      continue;
    }
    out.WriteTo(bytes.data(), int(bytes.size()), to, toPort);
    if ((!onlyMini || mini) && share(random) < duplicate)
      out.WriteTo(bytes.data(), int(bytes.size()), to, toPort);
    if (!held.empty()) {
      out.WriteTo(held.data(), int(held.size()), to, toPort);
      held.clear();
    }
  }
}

}  // namespace testsupport
