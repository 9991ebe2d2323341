// The UI message thread.
#include <panelmodel/messageprocessor.h>
#include <panelmodel/panelui.h>
#include <ptlib/tsamutex.h>

#include <climits>
#include <memory>

UIMessage::UIMessage(FCStandardErrorId id, int code, const PString& text) : m_id(id), m_code(code), m_text(text) {}

namespace {

// Owns the single instance and ends its thread at process exit. Created on
// the first use, after the PTLib layer's own singletons, so it is destroyed
// before them.
struct ProcessorHolder {
  std::unique_ptr<MessageProcessor> processor;
  ~ProcessorHolder()
  {
    if (processor)
      processor->Stop();
  }
};

}  // namespace

MessageProcessor& MessageProcessor::Instance()
{
  static ProcessorHolder holder{std::unique_ptr<MessageProcessor>(new MessageProcessor())};
  return *holder.processor;
}

MessageProcessor::MessageProcessor()
    : PThread(128000, NoAutoDeleteThread, NormalPriority, "messagethread"), m_wake(0, INT_MAX)
{}

MessageProcessor::~MessageProcessor()
{
  Stop();
}

void MessageProcessor::Init(CPanelUI* panel)
{
  {
    TsaLockGuard guard(m_deliveryLock);
    m_panel = panel;
    m_stop = 0;
  }
  // Reports that waited while no GUI was bound: wake the thread for each.
  m_queueLock.Wait();
  const PINDEX waiting = m_queue.GetSize();
  m_queueLock.Signal();
  for (PINDEX i = 0; i < waiting; ++i)
    m_wake.Signal();
}

void MessageProcessor::Start()
{
  TsaLockGuard guard(m_startLock);
  if (m_started)
    return;
  m_started = true;
  Resume();
}

void MessageProcessor::Unbind(CPanelUI* panel)
{
  TsaUniqueLock<TsaMutex> lock(m_deliveryLock);
  if (m_panel == panel)
    m_panel = nullptr;
  m_delivered.wait(lock, [this, panel]() TSA_REQUIRES(m_deliveryLock) { return m_delivering != panel; });
}

void MessageProcessor::Enqueue(UIMessage* message)
{
  if (message == nullptr)
    return;
  m_queueLock.Wait();
  m_queue.Enqueue(message);
  m_wake.Signal();
  m_queueLock.Signal();
}

void MessageProcessor::Stop()
{
  bool started;
  {
    TsaLockGuard guard(m_startLock);
    started = m_started;
  }
  m_stop = 1;
  m_wake.Signal();
  if (started)
    WaitForTermination();
}

void MessageProcessor::Main()
{
  while (m_stop == 0) {
    m_wake.Wait();
    if (m_stop != 0)
      break;
    CPanelUI* panel;
    {
      TsaLockGuard guard(m_deliveryLock);
      // Without a GUI the report stays queued; Init wakes the thread again.
      if (m_panel == nullptr)
        continue;
      panel = m_panel;
      m_delivering = panel;  // Unbind(panel) waits until it is cleared
    }
    m_queueLock.Wait();
    std::unique_ptr<UIMessage> message(m_queue.Dequeue());
    m_queueLock.Signal();
    // A null message: a wake-up for a report delivered already.
    if (message != nullptr)
      panel->OnReceiveErrorMessage(message->GetErrorId(), message->GetErrorCode(), message->GetErrorText());
    {
      TsaLockGuard guard(m_deliveryLock);
      m_delivering = nullptr;
    }
    m_delivered.notify_all();
  }
}
