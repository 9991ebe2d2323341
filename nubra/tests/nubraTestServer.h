// A server for the interface-control tests: a handful of operations answer
// with recognisable values, and it records what reached it. Everything else
// keeps the base behaviour.
#pragma once

#include <nubra/CNubraS.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Overrides run while requests are served and the test reads or sets the same members from
// outside, so these are atomic or guarded by m_lock. Answers are computed from the arguments where
// possible, so that a lost, swapped or shortened argument shows in the result.
class TestNubraServer : public CNubraS {
 public:
  // Accepts time out quickly, so a test's server stops at once.
  static SoapServerSettings QuickSettings()
  {
    SoapServerSettings settings;
    // Bounds each wait for a connection at 200 ms, after which a stop can be noticed.
    settings.acceptTimeoutMs = 200;
    return settings;
  }

  explicit TestNubraServer(const SoapServerSettings& settings = QuickSettings()) : CNubraS(settings) {}

  // Starts on 127.0.0.1 and an ephemeral port; the port, or 0.
  int StartLocal() { return Start("127.0.0.1", 0, nullptr, nullptr) != 0 ? GetPort() : 0; }

  // Counts overridden operations that actually ran. A refused token leaves it unchanged, as do
  // Command and the file getters.
  std::atomic<int> calls{0};
  std::atomic<int> statusResult{0};  // what GetStatus returns
  std::atomic<int> connections{2};  // items of GetAllConnectionStatus
  std::atomic<size_t> listSize{64};  // length of GetAllConnections' text
  // Unsigned 32-bit, so a test can see that ids above 2147483647 arrived whole.
  std::atomic<uint32_t> lastUserId{0};
  std::atomic<uint32_t> lastMasterId{0};

  // Returns a copy, so the caller holds no reference once the lock is released.
  std::string LastPassword()
  {
    TsaLockGuard guard(m_lock);
    return m_lastPassword;
  }

  int GetVersion(char*, ns__nubra_versionresponse_t* response) override
  {
    ++calls;
    // The response is read after this method returns, so its text comes from AnswerString and not
    // from a local buffer.
    response->versionName = AnswerString("2_7_1_1_win32");
    response->majorVersion = 2;
    response->minorVersion = 7;
    response->buildType = 1;
    response->buildNumber = 1;
    response->opt_info_str = AnswerString("version info");
    return 0;
  }

  int GetStatus(char*, ns__nubra_statusresponse_t* response) override
  {
    ++calls;
    response->transaction_nbr = 11;
    response->status = 12;
    response->interfaceNbr = 13;
    response->newInterface = 1;
    // The fields are filled even when this status is negative; a fault then goes out in their
    // place.
    return statusResult.load();
  }

  int CreateConnection(char*, char* loginName, char* loginPassword, char*, int loginServerPort, char*,
                       int mediaServerPort, char*, ns__nubra_createconnectionresponse_t* response) override
  {
    ++calls;
    {
      TsaLockGuard guard(m_lock);
      // A missing password is recorded as "(null)", which keeps it apart from an empty one.
      m_lastPassword = loginPassword != nullptr ? loginPassword : "(null)";
    }
    // The sum shows that both ports arrived: 8443 and 6000 give 14443.
    response->conId = loginServerPort + mediaServerPort;
    response->opt_info_str = AnswerString(loginName);
    return 0;
  }

  int CreateConnectionNoAuth(char*, char*, uint32_t userId, char*, int, char*,
                             ns__nubra_createconnectionresponse_t* response) override
  {
    ++calls;
    lastUserId = userId;
    response->conId = 77;
    return 0;
  }

  int DestroyConnection(char*, int conId, int* result) override
  {
    ++calls;
    *result = conId * 2;
    return 0;
  }

  int GetAllConnectionStatus(char*, ns__nubra_arrayconnectionstatusresponse_t* response) override
  {
    ++calls;
    int count = connections.load();
    response->item = AnswerArray<ns__nubra_shortconnectionstatusresponse_t>(count);
    // Without an array the size becomes 0, which also keeps the loop from touching a null pointer.
    response->__size = response->item != nullptr ? count : 0;
    for (int i = 0; i < response->__size; ++i) {
      // With three items the last has conId 102, 2 inputs and 4 outputs.
      response->item[i].conId = 100 + i;
      response->item[i].nConnectionStatus = 3;
      response->item[i].nbrOfInputConnected = i;
      response->item[i].nbrOfOutputConnected = 2 * i;
    }
    return 0;
  }

  int UpdateConference(char*, int conId, uint64_t conferenceId, int permissions, char*,
                       ns__nubra_updateconferenceresponse_t* response) override
  {
    ++calls;
    response->response = conId + permissions;
    // The id goes back as decimal text because the int field could not hold all 64 bits.
    response->opt_info_str = AnswerString(std::to_string(conferenceId).c_str());
    return 0;
  }

  int GetConferenceStatus(char*, int, uint64_t conferenceId, ns__nubra_conferencestatusresponse_t* response) override
  {
    ++calls;
    // Returns the upper half: (3 << 32) + 1 gives 3, and an id cut to 32 bits would give 0.
    response->confstatus = static_cast<int>(conferenceId >> 32);
    response->opt_info_str = AnswerString(std::to_string(conferenceId).c_str());
    return 0;
  }

  int GetStatistics(char*, int conId, ns__nubra_statisticresponse_t* response) override
  {
    ++calls;
    // The largest 32-bit value shows whether the counter stays unsigned on its way.
    response->stats_time_interval_ms = 0xFFFFFFFFu;
    response->cnt_packets_incoming = static_cast<uint32_t>(conId);
    response->inactive_count = 13;
    return 0;
  }

  // The sum is formed as int, so 65535 + 16000 + 1 gives 81536 and does not wrap at 16 bits.
  int SetConfiguration(char*, char*, uint32_t masterId, unsigned short, unsigned short, unsigned short, unsigned short,
                       unsigned short, unsigned short, int, unsigned short codecFamily, unsigned short samplingRateHz,
                       unsigned short, unsigned short, int, int, int echoCancellation, int* result) override
  {
    ++calls;
    lastMasterId = masterId;
    *result = codecFamily + samplingRateHz + echoCancellation;
    return 0;
  }

  // The factor keeps the two gains apart: -12 and 7 give -11993, while swapped they would give
  // 6988.
  int SetAudioGains(char*, int, short inputGainDb, short outputGainDb, int* result) override
  {
    ++calls;
    *result = inputGainDb * 1000 + outputGainDb;
    return 0;
  }

  int GetGlobalConfiguration(char*, char* key, char** resultValue) override
  {
    ++calls;
    *resultValue = AnswerString((std::string("value of ") + (key != nullptr ? key : "(null)")).c_str());
    return 0;
  }

  int GetAllConnections(char*, char** listOfConnections) override
  {
    // The text is listSize letters long, so a test can choose how large the answer gets.
    ++calls;
    *listOfConnections = AnswerString(std::string(listSize.load(), 'c').c_str());
    return 0;
  }

  PString GetCurrentSoftwareFile() override
  {
    // The path may be replaced by SetCurrentFile during serving, so it is copied out under the
    // lock.
    TsaLockGuard guard(m_lock);
    return m_currentFile;
  }
  PString GetCurrentSoftwareVersionName() override { return PString("2.7.1.1"); }
  void SetCurrentFile(const std::string& path)
  {
    TsaLockGuard guard(m_lock);
    m_currentFile = path;
  }

 private:
  // Guards the two members below, which unlike the counters cannot be atomic.
  TsaMutex m_lock;
  std::string m_lastPassword TSA_GUARDED_BY(m_lock);
  PString m_currentFile TSA_GUARDED_BY(m_lock);
};
