// The channel connections the panel asked the trunk host to make: one record
// per channel with its step, what the user requested, what the trunk host
// last reported, and the port and conference requests that wait for the
// connection id.
//
// Every record is reached only under the list's lock, through With(); the
// function given runs with the lock held, so it must neither call the GUI nor
// make one of the control client's direct calls, and it must not log
// anything that needs the lock. It may queue requests with the control
// client (DisconnectChannelConnections does): queuing does not block, since
// the task list has its own lock and the client's worker makes the calls.
// Records and their waiting requests are owned by the list.
#pragma once

#include <ptlib/pstring.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <map>
#include <vector>

// A request that waits for the connection id: a port update (kind 0) or a
// conference join (kind 1, the first value holding the permissions).
struct CChannelConnectionTask {
  enum Kind { ConTaskType_Update = 0, ConTaskType_JoinConf = 1 };
  int kind = ConTaskType_Update;
  int interfaceIndex = 0;
  int attach = 0;
  int portIndex = 0;
  int direction = 0;
  int volume = 0;
  uint64_t conferenceId = 0;
};

class CChannelConnection {
 public:
  enum Step { CONN_STEP_IDLE = 0, CONN_STEP_INITIALIZING = 1, CONN_STEP_INITIALIZED = 2 };

  CChannelConnection(uint32_t channelId, const PString& loginServer, int loginPort, const PString& mediaServer,
                     int mediaPort)
      : channelId(channelId),
        loginServer(loginServer),
        loginPort(loginPort),
        mediaServer(mediaServer),
        mediaPort(mediaPort)
  {}

  uint32_t channelId;
  int inputsConnected = 0;
  int inputDeviceId = -1;
  int inputPort = -1;
  int outputsConnected = 0;
  int outputDeviceId = -1;
  int outputPort = -1;
  int inputRequested = 0;
  int outputRequested = 0;
  int step = CONN_STEP_IDLE;
  int status = 13;
  int connectionId = -1;
  PString loginServer;
  int loginPort;
  PString mediaServer;
  int mediaPort;
  // While the creation waits for its answer: the credentials it was asked
  // with, and whether its answer did not come (the next poll asks again).
  PString loginName;
  PString loginPassword;
  bool creationUnanswered = false;
  // The panel asked the trunk host to destroy the connection (nothing was
  // requested of it): a creation asked for now makes a new one in its place,
  // since the trunk host would only clear the old one.
  bool destroying = false;
  // Requests waiting for the connection id, in arrival order.
  std::vector<CChannelConnectionTask> tasks;
};

class ChannelConnectionList {
 public:
  using Records = std::map<uint32_t, CChannelConnection>;

  // Runs fn(records) under the list's lock; caller names the operation in
  // the lock's log lines.
  template <class Fn>
  auto With(const char* caller, Fn&& fn)
  {
    LogLock("Lock", caller);
    TsaLockGuard<TsaMutex> lock(m_lock);
    struct Unlog {
      const char* caller;
      ~Unlog() { ChannelConnectionList::LogLock("Unlock", caller); }
    } unlog{caller};
    return fn(m_records);
  }

  // The record of channelId, or null.
  static CChannelConnection* Find(Records& records, uint32_t channelId)
  {
    auto it = records.find(channelId);
    return it == records.end() ? nullptr : &it->second;
  }
  // The record whose connection id is conId, or null.
  static CChannelConnection* FindByConnection(Records& records, int conId)
  {
    for (auto& entry : records)
      if (entry.second.connectionId == conId)
        return &entry.second;
    return nullptr;
  }

  // The waiting requests of channelId taken out (none without a record).
  std::vector<CChannelConnectionTask> TakeTasks(uint32_t channelId);

 private:
  static void LogLock(const char* what, const char* caller);

  TsaMutex m_lock;
  Records m_records TSA_GUARDED_BY(m_lock);
};
