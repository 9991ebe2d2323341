// Event classes with their own queue and delivery thread.
#include <basekit/fcEvent.h>
#include <basekit/fcLogger.h>

#include <cerrno>
#include <cstring>

namespace {
const char* const kEventSource = "fcEvent";
}

// ---------------------------------------------------------------- fcEventClass

fcEventClass::fcEventClass(int classId)
    : FCItem(static_cast<unsigned long>(static_cast<uint32_t>(classId))), m_queue(new FCMsgQImpl)
{}

fcEventClass::~fcEventClass()
{
  // The thread must end first: it reads the same queue, and would otherwise compete with the loop
  // below for the remaining events.
  Stop();
  // Events still queued belong to the service: free the non-static ones.
  fcEvent* event = nullptr;
  // A zero timeout makes the receive a poll, so the loop ends as soon as the queue is empty.
  timeval none{0, 0};
  while (m_queue->Recv(&event, sizeof(event), 0, &none) == 0) {
    if (event != nullptr && !event->IsStatic())
      delete event;
    event = nullptr;
  }
  m_queue->Close();
}

bool fcEventClass::Start(unsigned receiveTimeoutMs)
{
  // Set before the thread starts, because Main reads it for each receive.
  m_receiveTimeoutMs = receiveTimeoutMs;
  int id = static_cast<int>(m_id);
  if (m_queue->Create(id) != 1) {
    FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Class: failed to create message queue: " << id);
    return false;
  }
  m_thread.SetInitialStackSize(131072);
  if (m_thread.New(&fcEventClass::ThreadMain, this) != 1) {
    FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Class: failed to create process thread: " << id);
    return false;
  }
  // Set once both queue and thread exist. After a failed Start, Stop therefore does nothing and
  // does not wait for a thread that never ran.
  m_started = true;
  return true;
}

void fcEventClass::Stop()
{
  if (!m_started)
    return;
  FCLOG_AT(kEventSource, __LINE__, 4, "FCEvent Class: deregistering class ID: " << static_cast<int>(m_id));
  // The flag goes up before the wake-up is sent, so that Main finds it set when the null event
  // brings it back to the loop test. Without the wake-up, Stop could wait for a whole receive
  // timeout.
  m_stop.store(1);
  fcEvent* wake = nullptr;  // wakes the receive at once
  m_queue->Send(&wake, sizeof(wake), 0);
  m_thread.Wait();
  m_started = false;
}

bool fcEventClass::Post(fcEvent* event)
{
  // Only the pointer travels through the queue. After a successful send the event belongs to Main,
  // which deletes it unless it is static, so the sender must not touch it again.
  return m_queue->Send(&event, sizeof(event), 0) == 1;
}

void* fcEventClass::ThreadMain(void* self)
{
  static_cast<fcEventClass*>(self)->Main();
  return nullptr;
}

void fcEventClass::Main()
{
  const int id = static_cast<int>(m_id);
  FCLOG_AT(kEventSource, __LINE__, 4, "FCEvent Class ID " << id << " is running ");
  while (!m_stop.load()) {
    fcEvent* event = nullptr;
    // Milliseconds are split into seconds and microseconds: 1500 gives 1 s and 500000 us.
    timeval timeout{static_cast<time_t>(m_receiveTimeoutMs / 1000),
                    static_cast<suseconds_t>((m_receiveTimeoutMs % 1000) * 1000)};
    if (m_queue->Recv(&event, sizeof(event), 0, &timeout) != 0)
      continue;
    if (event == nullptr)
      continue;  // a wake-up
    Deliver(*event);
    if (!event->IsStatic())
      delete event;
  }
  FCLOG_AT(kEventSource, __LINE__, 4, "FCEvent Class ID " << id << " has stopped");
}

void fcEventClass::Deliver(fcEvent& event)
{
  // The lock is held during the callbacks, so another thread's RemoveHandler waits until a running
  // delivery is over. Handlers run in the order they were added, and one added twice is called
  // twice.
  FCMutexLock guard(m_handlerLock);
  for (const auto& handler : m_handlers)
    if (handler->GetId() == event.GetId() && handler->GetCallback() != nullptr)
      handler->GetCallback()(handler->GetArgs(), event);
}

void fcEventClass::AddHandler(int eventId, fcEventCallback callback, void* argument)
{
  FCMutexLock guard(m_handlerLock);
  m_handlers.emplace_back(new fcEventHandler(eventId, callback, argument));
}

void fcEventClass::RemoveHandler(int eventId, fcEventCallback callback)
{
  FCMutexLock guard(m_handlerLock);
  // Removes the first match by event and callback, whatever its argument; a handler added twice
  // needs two calls.
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if ((*it)->GetId() == eventId && (*it)->GetCallback() == callback) {
      m_handlers.erase(it);
      return;
    }
  }
}

int fcEventClass::GetNumberOfHandlers()
{
  FCMutexLock guard(m_handlerLock);
  return static_cast<int>(m_handlers.size());
}

// -------------------------------------------------------------- fcEventManager

fcEventManager& fcEventManager::Instance()
{
  // Allocated and not deleted, so it can still be used while static objects are destroyed at exit.
  static fcEventManager* instance = new fcEventManagerImpl;
  return *instance;
}

fcEventManagerImpl::fcEventManagerImpl(unsigned receiveTimeoutMs) : m_receiveTimeoutMs(receiveTimeoutMs)
{
  if (m_classes.Create(FCSearchList::TypeAVL) != 1)
    FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Manager: could not create event class list");
}

fcEventManagerImpl::~fcEventManagerImpl()
{
  FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Manager: destructing");
  FCMutexLock guard(m_lock);
  for (FCItem* item = m_classes.FindFirstItem(); item != nullptr; item = m_classes.FindNextItem())
    static_cast<fcEventClass*>(item)->Stop();
  m_classes.Destroy();
}

fcEventClass* fcEventManagerImpl::FindClass(int classId)
{
  FCMutexLock guard(m_lock);
  // The same conversion as in the fcEventClass constructor: through uint32_t, so that class -1 is
  // looked up as 4294967295 and not as a sign-extended 64-bit value.
  return static_cast<fcEventClass*>(m_classes.Find(static_cast<unsigned long>(static_cast<uint32_t>(classId))));
}

bool fcEventManagerImpl::RegisterEvent(int eventId, int classId, fcEventCallback callback, void* argument)
{
  fcEventClass* cls = FindClass(classId);
  if (cls == nullptr) {
    // The class is started before it is inserted, so one that others can find already has its
    // queue and thread. If another thread inserted the same class meanwhile, Insert answers that
    // one; the handler goes there, and the new object is stopped and freed as this block ends.
    std::unique_ptr<fcEventClass> created(new fcEventClass(classId));
    if (!created->Start(m_receiveTimeoutMs)) {
      FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Manager: failed to create event class");
      return false;
    }
    FCMutexLock guard(m_lock);
    FCItem* existing = m_classes.Insert(created.get());
    if (existing != nullptr) {
      FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Manager: could no create new class item: " << classId);
      cls = static_cast<fcEventClass*>(existing);  // the new one is discarded below
    } else {
      cls = created.release();
    }
  }
  cls->AddHandler(eventId, callback, argument);
  FCLOG_AT(kEventSource, __LINE__, 16, "FCEvent Manager: event registered successfully");
  return true;
}

bool fcEventManagerImpl::DeregisterEvent(int eventId, int classId, fcEventCallback callback)
{
  fcEventClass* cls = FindClass(classId);
  if (cls == nullptr) {
    FCLOG_AT(kEventSource, __LINE__, 2, "FCEvent Manager: could not find event class");
    return false;
  }
  // Answers true for a known class even when no handler matched.
  cls->RemoveHandler(eventId, callback);
  return true;
}

bool fcEventManagerImpl::SendEvent(fcEvent* event)
{
  if (event == nullptr)
    return false;
  fcEventClass* cls = FindClass(event->GetClass());
  if (cls == nullptr)
    return false;
  if (cls->Post(event))
    return true;
  // Saved before logging, which may change errno. The failed event is not freed here.
  int error = errno;
  FCLOG_AT(kEventSource, __LINE__, 2,
           "FAILED sending fcEvent: id=" << event->GetId() << " cls=" << event->GetClass() << " scls="
                                         << event->GetSubClass() << " val=" << event->GetValue() << " errno=" << error);
  return false;
}

int fcEventManagerImpl::GetNumberOfClasses()
{
  FCMutexLock guard(m_lock);
  return m_classes.GetSize();
}

int fcEventManagerImpl::GetNumberOfHandlers(int classId)
{
  fcEventClass* cls = FindClass(classId);
  return cls != nullptr ? cls->GetNumberOfHandlers() : 0;
}
