// The trunk host's HDLC link without a call: a data connection whose HDLC
// channel writes into a locked byte queue, and a pump action that feeds the
// other side's queue to the processor on the scheduler's thread, as the IVP
// connection does with a call's data frames. Two sides joined by two queues
// make a link; a queue can drop writes or go silent. The connection records
// the messages delivered and the link events.
#pragma once

#include <trunkhost/hdlc/hdlcChannel.h>
#include <trunkhost/interface/dataConnection.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <ptlib/tsamutex.h>

#include <testsupport/waitFor.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Writes of one direction, in order; each write is one payload.
class ByteQueue {
 public:
  void Push(const uint8_t* bytes, size_t length)
  {
    std::vector<uint8_t> write(bytes, bytes + length);
    TsaLockGuard hold(mutex);
    ++writes;
    if (silent || (drop > 0 && std::uniform_real_distribution<double>(0, 1)(random) < drop) ||
        (filter && filter(write)))
      return;
    queue.push_back(std::move(write));
    sent.push_back(queue.back());
    if (onPush)
      onPush();
  }
  bool Empty()
  {
    TsaLockGuard hold(mutex);
    return queue.empty();
  }
  // Called after each write is queued, under the queue's lock: it must only
  // wake. Null forgets it.
  void SetOnPush(std::function<void()> f)
  {
    TsaLockGuard hold(mutex);
    onPush = std::move(f);
  }
  bool Pop(std::vector<uint8_t>& out)
  {
    TsaLockGuard hold(mutex);
    if (queue.empty())
      return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
  }
  std::vector<std::vector<uint8_t>> Sent()
  {
    TsaLockGuard hold(mutex);
    return sent;
  }
  void ClearSent()
  {
    TsaLockGuard hold(mutex);
    sent.clear();
  }
  void SetSilent(bool s)
  {
    TsaLockGuard hold(mutex);
    silent = s;
  }
  void SetDrop(double d)
  {
    TsaLockGuard hold(mutex);
    drop = d;
  }
  // Called with every write; true drops it.
  void SetFilter(std::function<bool(const std::vector<uint8_t>&)> f)
  {
    TsaLockGuard hold(mutex);
    filter = std::move(f);
  }
  int Writes()
  {
    TsaLockGuard hold(mutex);
    return writes;
  }

 private:
  TsaMutex mutex;
  std::deque<std::vector<uint8_t>> queue TSA_GUARDED_BY(mutex);
  std::vector<std::vector<uint8_t>> sent TSA_GUARDED_BY(mutex);  // what went through, in order
  std::function<bool(const std::vector<uint8_t>&)> filter TSA_GUARDED_BY(mutex);
  std::function<void()> onPush TSA_GUARDED_BY(mutex);
  std::mt19937 random TSA_GUARDED_BY(mutex){7};
  double drop TSA_GUARDED_BY(mutex) = 0;
  bool silent TSA_GUARDED_BY(mutex) = false;
  int writes TSA_GUARDED_BY(mutex) = 0;
};

class QueuePacketizer : public trunkhost::CPacketizer {
 public:
  explicit QueuePacketizer(std::shared_ptr<ByteQueue> out) : out(std::move(out)) {}
  int Send(const uint8_t* data, int size) override
  {
    if (refuse.load())
      return -1;
    out->Push(data, size_t(size));
    return size;
  }
  std::shared_ptr<ByteQueue> out;
  std::atomic<bool> refuse{false};
};

class QueueChannel : public trunkhost::CHdlcChannel {
 public:
  QueueChannel(trunkhost::CDataConnection* connection, std::shared_ptr<ByteQueue> out,
               const trunkhost::HdlcLinkParameters& parameters)
      : CHdlcChannel(connection, parameters), out(std::move(out))
  {}
  std::unique_ptr<trunkhost::CPacketizer> NewPacketizer() override { return std::make_unique<QueuePacketizer>(out); }
  std::shared_ptr<ByteQueue> out;
};

// One side's data connection: records what it is told.
class RecordingConnection : public trunkhost::CDataConnection {
 public:
  RecordingConnection(std::shared_ptr<ByteQueue> out, const trunkhost::HdlcLinkParameters& parameters)
      : CDataConnection(nullptr, 1), out(std::move(out)), parameters(parameters)
  {}
  std::unique_ptr<trunkhost::CDataChannel> NewChannel() override
  {
    return std::make_unique<QueueChannel>(this, out, parameters);
  }
  void OnReceive(const uint8_t* data, int size) override
  {
    if (onReceive)
      onReceive(data, size);
    TsaLockGuard hold(mutex);
    received.emplace_back(reinterpret_cast<const char*>(data), size_t(size));
  }
  void OnConnected() override
  {
    CDataConnection::OnConnected();
    ++connected;
  }
  void OnDisconnected() override
  {
    CDataConnection::OnDisconnected();
    ++disconnected;
  }
  void OnSetupFailed() override { ++setupFailed; }
  std::vector<std::string> Received()
  {
    TsaLockGuard hold(mutex);
    return received;
  }
  size_t ReceivedCount()
  {
    TsaLockGuard hold(mutex);
    return received.size();
  }
  trunkhost::CHdlcChannel* Channel() const { return static_cast<trunkhost::CHdlcChannel*>(GetChannel()); }

  std::shared_ptr<ByteQueue> out;
  trunkhost::HdlcLinkParameters parameters;
  std::function<void(const uint8_t*, int)> onReceive;  // scheduler thread
  std::atomic<int> connected{0}, disconnected{0}, setupFailed{0};

 private:
  TsaMutex mutex;
  std::vector<std::string> received TSA_GUARDED_BY(mutex);
};

// Runs fn on the scheduler's thread and waits for it.
inline bool OnSchedulerThread(const std::function<void()>& fn)
{
  auto done = std::make_shared<std::atomic<bool>>(false);
  struct Once : FCAction {
    Once(std::function<void()> f, std::shared_ptr<std::atomic<bool>> d)
        : FCAction("TestStep", 0, HighPriority), fn(std::move(f)), flag(std::move(d))
    {
      Register();
    }
    int Run() override
    {
      fn();
      flag->store(true);
      return 0;
    }
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> flag;
  };
  new Once(fn, done);
  return WaitFor([&] { return done->load(); }, 10000);
}

// Feeds a queue's writes, one payload each, to the processor of a
// connection on an HDLC channel; suspended while the queue is empty, woken
// by a write. Released with Destroy.
class PumpAction : public FCPeriodicAction {
 public:
  PumpAction(std::shared_ptr<ByteQueue> in, trunkhost::CDataConnection* to)
      : FCPeriodicAction("TestPump", 0, PTimeInterval(0), HighPriority, -1, 1), in(std::move(in)), to(to)
  {
    this->in->SetOnPush([this] { Resume(); });
    Register();
  }
  int Run() override
  {
    std::vector<uint8_t> payload;
    while (in->Pop(payload)) {
      auto* channel = dynamic_cast<trunkhost::CHdlcChannel*>(to->GetChannel());
      if (channel != nullptr && channel->GetProcessor() != nullptr)
        channel->GetProcessor()->ProcessReceivedBytes(payload.data(), payload.size());
    }
    Suspend();
    if (!in->Empty())
      Resume();
    return 1;
  }
  // Stops being woken, then leaves the scheduler.
  void Release()
  {
    in->SetOnPush(nullptr);
    Destroy();
  }
  std::shared_ptr<ByteQueue> in;
  trunkhost::CDataConnection* to;
};

// Two sides, A and B, on the running scheduler; made, opened and taken down
// on its thread.
class TrunkhostLinkPair {
 public:
  explicit TrunkhostLinkPair(const trunkhost::HdlcLinkParameters& parameters = trunkhost::HdlcLinkParameters())
      : toB(std::make_shared<ByteQueue>()), toA(std::make_shared<ByteQueue>())
  {
    OnSchedulerThread([&] {
      a = std::make_unique<RecordingConnection>(toB, parameters);
      b = std::make_unique<RecordingConnection>(toA, parameters);
      for (RecordingConnection* side : {a.get(), b.get()}) {
        side->CreateChannel();
        side->GetChannel()->Initialize();
      }
      pumpA = new PumpAction(toA, a.get());
      pumpB = new PumpAction(toB, b.get());
    });
  }
  ~TrunkhostLinkPair()
  {
    OnSchedulerThread([&] {
      ReleasePumpsHere();
      a.reset();
      b.reset();
    });
  }
  void Open(bool openA = true, bool openB = true)
  {
    OnSchedulerThread([&] {
      if (openA)
        a->Open("1", "a");
      if (openB)
        b->Open("2", "b");
    });
  }
  // Takes the pumps out (nothing more is delivered either way): a link left
  // with its own actions only.
  void ReleasePumps()
  {
    OnSchedulerThread([&] { ReleasePumpsHere(); });
  }
  bool WaitUp(int ms = 5000)
  {
    return WaitFor([&] { return a->IsConnected() && b->IsConnected(); }, ms);
  }

  std::shared_ptr<ByteQueue> toB, toA;
  std::unique_ptr<RecordingConnection> a, b;

 private:
  void ReleasePumpsHere()
  {
    for (PumpAction** pump : {&pumpA, &pumpB})
      if (*pump != nullptr) {
        (*pump)->Release();
        *pump = nullptr;
      }
  }

 public:
  PumpAction* pumpA = nullptr;
  PumpAction* pumpB = nullptr;
};

}  // namespace testsupport
