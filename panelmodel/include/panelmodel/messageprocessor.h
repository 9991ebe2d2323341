// The UI message thread: error reports reach the GUI here, one at a time and
// in the order they were queued, never on the reporting thread.
#pragma once

#include <ptlib/threadsafety.h>

#include <panelmodel/PanelTypes.h>

#include <ptlib/lists.h>
#include <ptlib/mutex.h>
#include <ptlib/pstring.h>
#include <ptlib/syncpoint.h>
#include <ptlib/thread.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class CPanelUI;

// One queued error report.
class UIMessage : public PObject {
  PCLASSINFO(UIMessage, PObject)

 public:
  UIMessage(FCStandardErrorId id, int code, const PString& text);
  virtual FCStandardErrorId GetErrorId() const { return m_id; }
  virtual void SetErrorId(FCStandardErrorId id) { m_id = id; }
  virtual int GetErrorCode() const { return m_code; }
  virtual void SetErrorCode(int code) { m_code = code; }
  virtual PString GetErrorText() const { return m_text; }
  virtual void SetErrorText(const PString& text) { m_text = text; }

 private:
  FCStandardErrorId m_id;
  int m_code;
  PString m_text;
};

// The single UI message thread ("messagethread"). It is created suspended on
// first use (safe when two threads make that first use at once), started by
// CUIApi::Create, and ended at process exit: the stop flag is set, the thread
// woken and joined; reports still queued then are dropped. While no GUI is
// bound (before the first Create, or after the GUI was released) reports
// wait in the queue for the next GUI that is bound.
class MessageProcessor : public PThread {
  PCLASSINFO(MessageProcessor, PThread)

 public:
  static MessageProcessor& Instance();

  // Binds the GUI object to deliver to and clears the stop flag.
  virtual void Init(CPanelUI* panel);
  // Resumes the thread when it is suspended; a running thread is left alone.
  virtual void Start();
  // Unbinds the GUI object, only when it is the one bound. Waits for a
  // delivery in progress to that object, so nothing calls it afterwards
  // (never called from inside that delivery).
  void Unbind(CPanelUI* panel);
  // Queues a report (the queue takes ownership) and wakes the thread.
  void Enqueue(UIMessage* message);

  // Ends the thread: used at process exit.
  void Stop();

  ~MessageProcessor() override;

 protected:
  void Main() override;

 private:
  MessageProcessor();

  // Guards the bound GUI and the GUI a delivery is in progress to; not held
  // while the GUI runs, so its callback may call back into the model.
  TsaMutex m_deliveryLock;
  std::condition_variable m_delivered;  // a delivery returned
  CPanelUI* m_panel TSA_GUARDED_BY(m_deliveryLock) = nullptr;
  CPanelUI* m_delivering TSA_GUARDED_BY(m_deliveryLock) = nullptr;
  PSemaphore m_wake;  // one signal per queued message
  std::atomic<int> m_stop{0};
  PQueue<UIMessage> m_queue TSA_GUARDED_BY(m_queueLock);
  PMutex m_queueLock;
  TsaMutex m_startLock;
  bool m_started TSA_GUARDED_BY(m_startLock) = false;
};
