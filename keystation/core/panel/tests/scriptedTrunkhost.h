// A control client of the trunk host for the tests: the results it hands
// to the core's poll are queued by the test, and every request the core
// makes of it is recorded as "Name(args)".
#pragma once

#include <keystation/panel/trunkhostIF.h>

#include <ptlib/tsamutex.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace coretest {

// A control client whose results the test queues and whose requests it
// reads back as "Name(args)".
class ScriptedTrunkhost : public TrunkhostIF {
 public:
  // Takes ownership and adds at the end, so results come out in the order they were pushed. A null
  // pushed here is later handed out as null, which the poll can't tell from an empty queue.
  void Push(std::unique_ptr<CSoftpanelResult> result)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_results.push_back(std::move(result));
  }
  // Returns a copy made under the lock, so the caller can walk it while another thread adds
  // requests.
  std::vector<std::string> Requests()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_requests;
  }
  // Counts whole lines that are equal to request, arguments included; a name alone doesn't match.
  size_t Count(const std::string& request)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return static_cast<size_t>(std::count(m_requests.begin(), m_requests.end(), request));
  }
  // Forgets the requests only; results still queued stay for the poll.
  void ClearRequests()
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_requests.clear();
  }
  // The requests since the last take.
  std::vector<std::string> Take()
  {
    // Reading and emptying happen under one lock. With Requests followed by ClearRequests, a
    // request added between the two would be lost.
    TsaLockGuard<TsaMutex> lock(m_lock);
    return std::exchange(m_requests, {});
  }

  // Records the call and opens no connection. The host must not be null, since a std::string is
  // made from it.
  int Initialize(const char* host, uint16_t port) override
  {
    return Add("Initialize(" + std::string(host) + "," + std::to_string(port) + ")");
  }
  int StopTaskThread() override { return Add("StopTaskThread()"); }
  int Setup() override { return Add("Setup()"); }
  int GetVersion() override { return Add("GetVersion()"); }
  int GetStatus() override { return Add("GetStatus()"); }
  int GetInterfaceInformation(int transactNbr, int index) override
  {
    return Add("GetInterfaceInformation(" + std::to_string(transactNbr) + "," + std::to_string(index) + ")");
  }
  int StopTrunkhost() override { return Add("StopTrunkhost()"); }
  // The login name and password are left out of the line, so a test can't check them here. Channel
  // 5 with servers "login" and "media" reads "CreateConnection(5,login:4569,media:4570)" for those
  // ports.
  int CreateConnection(int channelId, const PString& /*loginName*/, const PString& /*password*/,
                       const PString& loginServer, int loginPort, const PString& mediaServer, int mediaPort) override
  {
    Add("CreateConnection(" + std::to_string(channelId) + "," + std::string(loginServer) + ":" +
        std::to_string(loginPort) + "," + std::string(mediaServer) + ":" + std::to_string(mediaPort) + ")");
    // The request is recorded even when the answer is a refusal. The atomic lets a test change the
    // answer while another thread is calling.
    return createAnswer.load();
  }
  // The seven values are logged in parameter order, without labels.
  int UpdateChannel(int transactNbr, int conId, int interfaceIndex, int attach, int portIndex, int direction,
                    int volume) override
  {
    return Add("UpdateChannel(" + std::to_string(transactNbr) + "," + std::to_string(conId) + "," +
               std::to_string(interfaceIndex) + "," + std::to_string(attach) + "," + std::to_string(portIndex) + "," +
               std::to_string(direction) + "," + std::to_string(volume) + ")");
  }
  int DestroyConnection(int conId) override { return Add("DestroyConnection(" + std::to_string(conId) + ")"); }
  int GetConnectionStatus(int conId) override { return Add("GetConnectionStatus(" + std::to_string(conId) + ")"); }
  int UpdateConference(int conId, uint64_t conferenceId, int permissions) override
  {
    return Add("UpdateConference(" + std::to_string(conId) + "," + std::to_string(conferenceId) + "," +
               std::to_string(permissions) + ")");
  }
  // What CreateConnection answers (1 queued, 0 refused).
  std::atomic<int> createAnswer{1};
  // Doesn't wait: an empty queue gives null at once. Otherwise the oldest result leaves the queue
  // and the caller owns it.
  std::unique_ptr<CSoftpanelResult> GetNextNubraResult() override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    if (m_results.empty())
      return nullptr;
    // The result is moved out before the pop, which then destroys just the emptied slot.
    std::unique_ptr<CSoftpanelResult> result = std::move(m_results.front());
    m_results.pop_front();
    return result;
  }
  // Without a name, master id 7, jitter 20 to 200 and a delete value of 1, the line is
  // "SetConfiguration((kept),7,20-200,1)".
  int SetConfiguration(const TrunkhostConfiguration& c) override
  {
    // A name left out reads "(kept)": the trunk host keeps the one it holds.
    return Add("SetConfiguration(" + (c.masterDisplayName ? std::string(*c.masterDisplayName) : "(kept)") + "," +
               std::to_string(c.masterId) + "," + std::to_string(c.minJitterMs) + "-" +
               std::to_string(c.maxJitterBufferMs) + "," + std::to_string(c.jitterDeleteOnReduce) + ")");
  }
  int ClearTasks() override { return Add("ClearTasks()"); }
  // Only the request is recorded; the results queued by Push are not dropped.
  int ClearResults() override { return Add("ClearResults()"); }

 private:
  // Appends the line and returns 1, which most requests pass on as their own answer.
  // CreateConnection ignores it and answers from createAnswer.
  int Add(const std::string& request)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_requests.push_back(request);
    return 1;
  }
  // Guards both lists, since the test's thread and the core's poll may use them at the same time.
  TsaMutex m_lock;
  std::vector<std::string> m_requests TSA_GUARDED_BY(m_lock);
  std::deque<std::unique_ptr<CSoftpanelResult>> m_results TSA_GUARDED_BY(m_lock);
};

}  // namespace coretest
