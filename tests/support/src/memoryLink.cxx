/*
 * Carries bytes between two HDLC link ends in memory, dropping, doubling, reordering, splitting
 * and joining writes on request. A MemoryPacketizer sends into one MemoryPipe and receives from
 * another, and the pipe's mutex guards the queue between writer and reader. LinkSide puts a
 * CDataConnection and its CHdlcChannel on top of a packetizer, and gathers link events and
 * received messages under two separate locks, so a test can take copies while the link runs.
 */
#include <testsupport/memoryLink.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace testsupport {

void MemoryPipe::SetFaults(const Faults& f)
{
  TsaLockGuard lock(mutex);
  faults = f;
}

void MemoryPipe::SetFilter(std::function<bool(const std::vector<uint8_t>&)> f)
{
  TsaLockGuard lock(mutex);
  filter = std::move(f);
}

void MemoryPipe::Close()
{
  TsaLockGuard lock(mutex);
  closed = true;
  arrived.notify_all();
}

void MemoryPipe::Reopen()
{
  TsaLockGuard lock(mutex);
  closed = false;
}

// The caller holds mutex. The release limit is drawn anew from 1 to 3 at each delivery, so held
// writes leave at the third delivery at the latest.
void MemoryPipe::DeliverLocked(std::vector<uint8_t> bytes)
{
  queue.push_back(std::move(bytes));
  // A held-back write goes out after the write that overtook it, or a
  // couple of writes later at most.
  if (!held.empty() && ++heldFor >= 1 + int(random() % 3)) {
    for (auto& h : held)
      queue.push_back(std::move(h));
    held.clear();
    heldFor = 0;
  }
  arrived.notify_all();
}

void MemoryPipe::Write(const uint8_t* bytes, size_t length)
{
  ++writes;
  if (silent)
    return;
  std::vector<uint8_t> copy(bytes, bytes + length);
  TsaLockGuard lock(mutex);
  // The filter runs with mutex held, so a reader waits for it; a true result drops the write
  // before any random draw.
  if (filter && filter(copy)) {
    ++dropped;
    return;
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (chance(random) < faults.drop) {
    ++dropped;
    return;
  }
  // The first copy goes out at once, while the second may still be held back below, so the two can
  // arrive apart.
  if (chance(random) < faults.duplicate) {
    ++duplicated;
    DeliverLocked(copy);
  }
  if (held.size() < 2 && chance(random) < faults.reorder) {
    ++reordered;
    held.push_back(std::move(copy));
    return;
  }
  DeliverLocked(std::move(copy));
}

int MemoryPipe::Read(uint8_t* buffer, size_t size)
{
  TsaUniqueLock<TsaMutex> lock(mutex);
  if (queue.empty() && !closed) {
    arrived.wait_for(lock, std::chrono::milliseconds(readPeriodMs.load()),
                     [this]() TSA_REQUIRES(mutex) { return !queue.empty() || closed; });
  }
  // Closing wins over queued data: whatever is left in the queue stays there and can be read after
  // Reopen.
  if (closed)
    return -1;
  if (queue.empty()) {
    // Writes held back too long are let through rather than lost.
    if (!held.empty()) {
      for (auto& h : held)
        queue.push_back(std::move(h));
      held.clear();
      heldFor = 0;
    } else {
      ++emptyReads;
      return 0;
    }
  }
  // With splitAndJoin a read is limited to between 1 and min(size, 3000) bytes and may run across
  // writes; otherwise it stops at the end of a write. A 10-byte write read with size 4 then comes
  // as 4, 4 and 2 bytes, offset keeping the place between reads.
  size_t limit = size;
  if (faults.splitAndJoin && size > 1)
    limit = 1 + random() % std::min<size_t>(size, 3000);
  size_t n = 0;
  while (n < limit && !queue.empty()) {
    std::vector<uint8_t>& front = queue.front();
    const size_t take = std::min(limit - n, front.size() - offset);
    std::memcpy(buffer + n, front.data() + offset, take);
    n += take;
    offset += take;
    if (offset == front.size()) {
      queue.pop_front();
      offset = 0;
      if (!faults.splitAndJoin)
        break;  // one write per read unless joining
    }
  }
  return int(n);
}

int MemoryPacketizer::Recv(BYTE* buffer, int size)
{
  if (buffer == nullptr || size <= 0)
    return -1;
  return in->Read(buffer, size_t(size));
}

int MemoryPacketizer::Send(const BYTE* bytes, int length)
{
  if (bytes == nullptr || length < 0)
    return -1;
  ++sends;
  out->Write(bytes, size_t(length));
  return length;
}

// ------------------------------------------------------------------ LinkSide

class LinkSide::Endpoint : public CDataEndPoint {
 public:
  void OnConnected(const PString&) override { Note("connected"); }
  void OnDisconnected(const PString&) override { Note("disconnected"); }
  void OnReset(CDataConnection&) override { Note("reset"); }
  void Note(const std::string& e)
  {
    TsaLockGuard lock(mutex);
    events.push_back(e);
  }
  TsaMutex mutex;
  std::vector<std::string> events TSA_GUARDED_BY(mutex);
};

class LinkSide::Connection : public CDataConnection {
 public:
  class Channel : public CHdlcChannel {
   public:
    Channel(Connection& c, const HdlcLinkSettings& s, std::unique_ptr<MemoryPacketizer> end)
        : CHdlcChannel(&c, s), end(std::move(end))
    {}
    // Gives up ownership, so a channel can supply its packetizer once; a second call would return
    // null.
    CPacketizer* CreatePacketizer() override { return end.release(); }
    std::unique_ptr<MemoryPacketizer> end;
  };

  Connection(LinkSide& side, Endpoint& ep, std::unique_ptr<MemoryPacketizer> end, const HdlcLinkSettings& s)
      : CDataConnection(ep, "link"), side(side), end(std::move(end)), settings(s)
  {}
  CDataChannel* CreateChannel() override { return new Channel(*this, settings, std::move(end)); }
  void OnReceive(const BYTE* bytes, int length) override
  {
    std::string message(reinterpret_cast<const char*>(bytes), size_t(length));
    // The callback runs first and without the lock, so it may call Received(), which does not list
    // this message yet.
    if (side.onReceive)
      side.onReceive(message);
    TsaLockGuard lock(mutex);
    received.push_back(std::move(message));
  }

  LinkSide& side;
  std::unique_ptr<MemoryPacketizer> end;
  HdlcLinkSettings settings;
  TsaMutex mutex;
  std::vector<std::string> received TSA_GUARDED_BY(mutex);
};

LinkSide::LinkSide(std::unique_ptr<MemoryPacketizer> end, const HdlcLinkSettings& settings)
    : endpoint(std::make_unique<Endpoint>()),
      connection(std::make_unique<Connection>(*this, *endpoint, std::move(end), settings))
{
  // GetChannel() is dereferenced straight away, so the connection has to be created before its
  // channel.
  connection->Create();
  connection->GetChannel()->Create();
}

LinkSide::~LinkSide()
{
  // The connection refers to the endpoint, so it is closed and destroyed while the endpoint still
  // exists.
  connection->Close();
  connection.reset();
}

bool LinkSide::Open()
{
  return connection->Open("local", "remote");
}

void LinkSide::Close()
{
  connection->Close();
}

int LinkSide::Send(const std::string& message)
{
  return connection->Send(reinterpret_cast<const BYTE*>(message.data()), int(message.size()));
}

CHdlcChannel& LinkSide::Channel()
{
  return static_cast<CHdlcChannel&>(*connection->GetChannel());
}

MemoryPacketizer& LinkSide::Packetizer()
{
  // The cast relies on CreatePacketizer handing out the MemoryPacketizer passed to the
  // constructor.
  return static_cast<MemoryPacketizer&>(*Channel().GetPacketizer());
}

std::vector<std::string> LinkSide::Received()
{
  TsaLockGuard lock(connection->mutex);
  return connection->received;
}

size_t LinkSide::ReceivedCount()
{
  TsaLockGuard lock(connection->mutex);
  return connection->received.size();
}

std::vector<std::string> LinkSide::Events()
{
  TsaLockGuard lock(endpoint->mutex);
  return endpoint->events;
}

bool LinkSide::HasEvent(const std::string& e)
{
  const std::vector<std::string> all = Events();
  return std::find(all.begin(), all.end(), e) != all.end();
}

}  // namespace testsupport
