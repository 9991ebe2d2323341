// The channel connection list's lock logging and task hand-over.
#include <keystation/panel/channelConnections.h>

#include <basekit/fcLogger.h>

void ChannelConnectionList::LogLock(const char* what, const char* caller)
{
  FCLOG(32, "[CORE]m_hChannelConnections." << what << "() - " << caller);
}

// Swapping with an empty vector empties the record's list in the same step that reads it, so a
// task is handed over once; an unknown channel gives an empty vector.
std::vector<CChannelConnectionTask> ChannelConnectionList::TakeTasks(uint32_t channelId)
{
  return With("ProcessTask", [channelId](Records& records) {
    std::vector<CChannelConnectionTask> tasks;
    if (CChannelConnection* record = Find(records, channelId))
      tasks.swap(record->tasks);
    return tasks;
  });
}
