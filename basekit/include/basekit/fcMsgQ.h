// Message queue of byte blocks with timed receive.
#pragma once

#include <basekit/fcThread.h>
#include <ptlib/tsamutex.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <sys/time.h>
#include <vector>

class FCMsgQ {
 public:
  virtual ~FCMsgQ() = default;
  virtual int Create(int key) = 0;
  // 1, or -1 when the queue is closed or full.
  virtual int Send(const void* data, int length, int flags) = 0;
  // 0 when a message was copied, -1 on time-out or when closed. A null
  // time-out waits without limit.
  virtual int Recv(void* buffer, int size, int flags, const struct timeval* timeout) = 0;
  // 0 when a message was copied, -1 once the queue is closed.
  virtual int RecvWait(void* buffer, int size, int flags) = 0;
  virtual int RecvWait2(void* buffer, int size, int flags) = 0;
  virtual int Close() = 0;
  virtual int GetMaxMessages() { return 0; }
  virtual int Reserved1() { return 0; }
  virtual int Reserved2() { return 0; }
  virtual int Reserved3(long, long, long, long) { return 0; }
  virtual int Reserved4(long, long, long, long) { return 0; }
};

class FCMsgQImpl : public FCMsgQ {
 public:
  static constexpr int kMaxMessages = 1073741823;  // 0x3FFFFFFF

  FCMsgQImpl() = default;
  ~FCMsgQImpl() override;

  int Create(int key) override;
  int Send(const void* data, int length, int flags) override;
  int Recv(void* buffer, int size, int flags, const struct timeval* timeout) override;
  int RecvWait(void* buffer, int size, int flags) override;
  int RecvWait2(void* buffer, int size, int flags) override { return RecvWait(buffer, size, flags); }
  int Close() override;
  int GetMaxMessages() override { return kMaxMessages; }

  int GetCount();

 private:
  // Waits for a message while open; deadline null = no limit.
  int Receive(void* buffer, int size, const std::chrono::steady_clock::time_point* deadline);

  TsaMutex m_lock;
  std::condition_variable m_arrived;
  std::deque<std::vector<unsigned char>> m_queue TSA_GUARDED_BY(m_lock);
  int m_open TSA_GUARDED_BY(m_lock) = 0;
};
