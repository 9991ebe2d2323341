/*
 * Relays datagrams between a caller and a callee over loopback, and can drop, repeat, swap or
 * delay them on the way. For each direction one Pump thread reads a socket, records the datagram
 * and makes the loss choices; Forward then puts it into that direction's lane with a due time, and
 * one Deliver thread sends it when due. The mutex guards the lanes, the record and the loss
 * settings. The caller's port is learnt from what it sends.
 */
#include <testsupport/udpRelay.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <random>

namespace testsupport {

namespace {

bool IsMini(const std::vector<uint8_t>& bytes)
{
  // The top bit of the first byte decides: 0x12 begins a mini datagram, 0x92 a full one. Fewer
  // than two bytes never count as mini.
  return bytes.size() >= 2 && (bytes[0] & 0x80) == 0;
}

}  // namespace

UdpRelay::UdpRelay(WORD calleePort) : callee(calleePort)
{
  facingCaller.Listen(PIPSocket::Address::GetLoopback(), 0, 0);
  facingCallee.Listen(PIPSocket::Address::GetLoopback(), 0, 0);
  running = true;
  threads.emplace_back([this] { Pump(facingCaller, true); });
  threads.emplace_back([this] { Pump(facingCallee, false); });
  threads.emplace_back([this] { Deliver(true); });
  threads.emplace_back([this] { Deliver(false); });
}

UdpRelay::~UdpRelay()
{
  {
    // Clearing running under the mutex keeps a Deliver thread from testing it and then sleeping
    // past the notification.
    TsaLockGuard lock(mutex);
    running = false;
    for (Lane& lane : lanes)
      lane.wake.notify_all();
  }
  // An empty datagram to each socket ends the ReadFrom its Pump waits in; Pump tests running again
  // before it uses what it read.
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

void UdpRelay::SetDelay(bool towardsCallee, int ms, bool fullFramesOnly)
{
  TsaLockGuard lock(mutex);
  Lane& lane = lanes[towardsCallee ? 1 : 0];
  lane.delayMs = std::max(ms, 0);
  lane.fullFramesOnly = fullFramesOnly;
}

std::vector<UdpRelay::Datagram> UdpRelay::Recorded()
{
  TsaLockGuard lock(mutex);
  return recorded;
}

void UdpRelay::Forward(bool towardsCallee, const std::vector<uint8_t>& bytes)
{
  TsaLockGuard lock(mutex);
  Lane& lane = lanes[towardsCallee ? 1 : 0];
  const Clock::time_point now = Clock::now();
  Clock::time_point at = now;
  // With a delay of 50 ms a datagram at 0 is due at 50; if the delay then falls to 0, one at 10
  // still goes at 50. A mini datagram exempted by fullFramesOnly is due at once and may pass the
  // held ones.
  if (!(lane.fullFramesOnly && IsMini(bytes))) {
    // After a held datagram a datagram waits for it, delayed or not.
    at = std::max(now + std::chrono::milliseconds(lane.delayMs), lane.lastHeld);
    if (at > now)
      lane.lastHeld = at;
  }
  lane.due.emplace(at, bytes);
  lane.wake.notify_one();
}

void UdpRelay::Deliver(bool towardsCallee)
{
  PUDPSocket& out = towardsCallee ? facingCallee : facingCaller;
  TsaUniqueLock lock(mutex);
  Lane& lane = lanes[towardsCallee ? 1 : 0];
  while (running) {
    if (lane.due.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    const Clock::time_point at = lane.due.begin()->first;
    if (Clock::now() < at) {
      lane.wake.wait_until(lock, at);
      continue;
    }
    // Taken out under the lock and sent without it, so a slow send does not hold up Forward or the
    // setters.
    const std::vector<uint8_t> bytes = std::move(lane.due.begin()->second);
    lane.due.erase(lane.due.begin());
    lock.unlock();
    const WORD toPort = towardsCallee ? callee : caller.load();
    out.WriteTo(bytes.data(), int(bytes.size()), PIPSocket::Address::GetLoopback(), toPort);
    lock.lock();
  }
}

void UdpRelay::Pump(PUDPSocket& in, bool towardsCallee)
{
  // Fixed seeds repeat the same draws in each run; one more share() call, or one moved, shifts the
  // choices after it.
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
    if (towardsCallee)
      caller = port;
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
    const bool mini = IsMini(bytes);
    if ((!onlyMini || mini) && share(random) < drop) {
      ++dropped;
      continue;
    }
    // One datagram at most is held: A held and then B arriving gives B, A, or B, B, A when B is
    // duplicated too.
    if ((!onlyMini || mini) && held.empty() && share(random) < reorder) {
      held = bytes;  // goes out after the next one
      continue;
    }
    Forward(towardsCallee, bytes);
    if ((!onlyMini || mini) && share(random) < duplicate)
      Forward(towardsCallee, bytes);
    if (!held.empty()) {
      Forward(towardsCallee, held);
      held.clear();
    }
  }
}

}  // namespace testsupport
