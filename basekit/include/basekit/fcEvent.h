// Publish and subscribe: handlers subscribe to an event id within an event
// class; each class owns a queue and a thread that delivers its events in
// posting order.
#pragma once

#include <ptlib/threadsafety.h>

#include <basekit/fcMsgQ.h>
#include <basekit/fcSearchList.h>
#include <basekit/fcThread.h>

#include <atomic>
#include <list>
#include <memory>

class fcEvent {
 public:
  // Note the order: value before subclass.
  fcEvent(int id = 0, int cls = 0, int value = 0, int subclass = 0, bool isStatic = false)
      : m_id(id), m_class(cls), m_subclass(subclass), m_value(value), m_static(isStatic)
  {}
  fcEvent(const fcEvent&) = default;
  fcEvent& operator=(const fcEvent&) = default;
  virtual ~fcEvent() = default;

  int GetId() const { return m_id; }
  int GetClass() const { return m_class; }
  int GetSubClass() const { return m_subclass; }
  int GetValue() const { return m_value; }
  void SetValue(int value) { m_value = value; }
  bool IsStatic() const { return m_static; }

 protected:
  int m_id;
  int m_class;
  int m_subclass;
  int m_value;
  bool m_static;
};

typedef void (*fcEventCallback)(void* argument, fcEvent& event);

class fcEventHandler {
 public:
  fcEventHandler(int eventId, fcEventCallback callback, void* argument)
      : m_callback(callback), m_argument(argument), m_eventId(eventId)
  {}
  virtual ~fcEventHandler() = default;
  int GetId() const { return m_eventId; }
  fcEventCallback GetCallback() const { return m_callback; }
  void* GetArgs() const { return m_argument; }

 private:
  fcEventCallback m_callback;
  void* m_argument;
  int m_eventId;
};

class fcEventClass : public FCItem {
 public:
  explicit fcEventClass(int classId);
  ~fcEventClass() override;  // stops the thread, frees undelivered events

  // Opens the queue and starts the thread; false (with a log line) on failure.
  bool Start(unsigned receiveTimeoutMs);
  void Stop();
  bool Post(fcEvent* event);
  void AddHandler(int eventId, fcEventCallback callback, void* argument);
  void RemoveHandler(int eventId, fcEventCallback callback);
  int GetNumberOfHandlers();

 private:
  static void* ThreadMain(void* self);
  void Main();
  void Deliver(fcEvent& event);

  std::unique_ptr<FCMsgQ> m_queue;
  FCThread m_thread;
  std::atomic<int> m_stop{0};
  bool m_started = false;
  unsigned m_receiveTimeoutMs = 1000;
  std::list<std::unique_ptr<fcEventHandler>> m_handlers TSA_GUARDED_BY(m_handlerLock);
  FCMutex m_handlerLock;
};

class fcEventManager {
 public:
  static fcEventManager& Instance();
  static fcEventManager* pInstance() { return &Instance(); }
  virtual ~fcEventManager() = default;

  virtual bool RegisterEvent(int eventId, int classId, fcEventCallback callback, void* argument) = 0;
  virtual bool DeregisterEvent(int eventId, int classId, fcEventCallback callback) = 0;
  // Queues the event to its class's thread: true when passed on; then a
  // non-static event belongs to the service, which deletes it after delivery.
  virtual bool SendEvent(fcEvent* event) = 0;
  virtual int GetNumberOfClasses() = 0;
  virtual int GetNumberOfHandlers(int classId) = 0;

  bool PostEvent(fcEvent* event) { return SendEvent(event); }
};

class fcEventManagerImpl : public fcEventManager {
 public:
  // receiveTimeoutMs: how long a class thread waits per receive (1 s).
  explicit fcEventManagerImpl(unsigned receiveTimeoutMs = 1000);
  ~fcEventManagerImpl() override;

  bool RegisterEvent(int eventId, int classId, fcEventCallback callback, void* argument) override;
  bool DeregisterEvent(int eventId, int classId, fcEventCallback callback) override;
  bool SendEvent(fcEvent* event) override;
  int GetNumberOfClasses() override;
  int GetNumberOfHandlers(int classId) override;

 private:
  fcEventClass* FindClass(int classId);

  FCSearchList m_classes TSA_GUARDED_BY(m_lock);
  FCMutex m_lock;
  unsigned m_receiveTimeoutMs;
};
