// An in-memory byte transport for the panel data link: two ends, each a
// packetizer, joined by two one-way pipes. A pipe can lose, duplicate and
// reorder whole writes (a held-back write goes out after at most a few later
// ones), split and join bytes across reads, or go silent; it never changes
// a byte. Reads wait on the pipe with a short read period of their own.
#pragma once

#include <hdlc/link/hdlcchannel.h>
#include <interface/dataendpoint.h>
#include <interface/packetizer.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

class MemoryPipe {
 public:
  struct Faults {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    bool splitAndJoin = false;
  };

  explicit MemoryPipe(unsigned seed = 1) : random(seed) {}

  void Write(const uint8_t* bytes, size_t length);
  // Waits up to the read period; 0 when nothing came, -1 once closed.
  int Read(uint8_t* buffer, size_t size);
  void Close();
  void Reopen();

  void SetFaults(const Faults& f);
  void SetSilent(bool s) { silent = s; }
  void SetReadPeriodMs(int ms) { readPeriodMs = ms; }
  // Called with every write before faults apply; true drops it.
  void SetFilter(std::function<bool(const std::vector<uint8_t>&)> f);

  std::atomic<int> writes{0};
  std::atomic<int> dropped{0};
  std::atomic<int> duplicated{0};
  std::atomic<int> reordered{0};
  std::atomic<int> emptyReads{0};

 private:
  void DeliverLocked(std::vector<uint8_t> bytes) TSA_REQUIRES(mutex);

  TsaMutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<uint8_t>> queue TSA_GUARDED_BY(mutex);
  size_t offset TSA_GUARDED_BY(mutex) = 0;  // into queue.front()
  std::vector<std::vector<uint8_t>> held TSA_GUARDED_BY(mutex);  // reordered writes waiting
  int heldFor TSA_GUARDED_BY(mutex) = 0;
  Faults faults TSA_GUARDED_BY(mutex);
  std::function<bool(const std::vector<uint8_t>&)> filter TSA_GUARDED_BY(mutex);
  std::mt19937 random TSA_GUARDED_BY(mutex);
  bool closed TSA_GUARDED_BY(mutex) = false;
  std::atomic<bool> silent{false};
  std::atomic<int> readPeriodMs{20};
};

// One end: reads one pipe and writes the other.
class MemoryPacketizer : public CPacketizer {
 public:
  MemoryPacketizer(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out, int maxWrite = 1462)
      : in(std::move(in)), out(std::move(out)), maxWrite(maxWrite)
  {}
  bool Open(const PString& first, const PString& second) override
  {
    in->Reopen();
    return CPacketizer::Open(first, second);
  }
  int Recv(BYTE* buffer, int size) override;
  int Send(const BYTE* bytes, int length) override;
  int GetMaxWriteSize() const override { return maxWrite; }
  void Close() override { in->Close(); }

  std::atomic<int> sends{0};

 private:
  std::shared_ptr<MemoryPipe> in, out;
  int maxWrite;
};

// The two pipes of a link between side A and side B.
struct MemoryLink {
  explicit MemoryLink(unsigned seed = 1)
      : toB(std::make_shared<MemoryPipe>(seed)), toA(std::make_shared<MemoryPipe>(seed + 1))
  {}
  std::unique_ptr<MemoryPacketizer> EndA() { return std::make_unique<MemoryPacketizer>(toA, toB); }
  std::unique_ptr<MemoryPacketizer> EndB() { return std::make_unique<MemoryPacketizer>(toB, toA); }
  void SetReadPeriodMs(int ms)
  {
    toA->SetReadPeriodMs(ms);
    toB->SetReadPeriodMs(ms);
  }
  std::shared_ptr<MemoryPipe> toB, toA;
};

// One end of a data link for tests: an endpoint, a data connection and its
// HDLC channel over a memory packetizer. Records the messages delivered and
// the link events, in order.
class LinkSide {
 public:
  LinkSide(std::unique_ptr<MemoryPacketizer> end, const HdlcLinkSettings& settings = HdlcLinkSettings());
  ~LinkSide();

  bool Open();
  void Close();
  int Send(const std::string& message);

  CHdlcChannel& Channel();
  CHdlcFramer& Framer() { return *Channel().GetFramer(); }
  CHdlcProcessor& Processor() { return *Channel().GetProcessor(); }
  MemoryPacketizer& Packetizer();

  std::vector<std::string> Received();
  size_t ReceivedCount();
  std::vector<std::string> Events();
  bool HasEvent(const std::string& e);
  // Called on the processor thread with each delivered message (may throw).
  std::function<void(const std::string&)> onReceive;

  class Endpoint;
  class Connection;

 private:
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<Connection> connection;
};

}  // namespace testsupport
