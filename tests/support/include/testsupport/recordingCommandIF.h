// A trunk host command interface that records every call as one line of
// text ("Name(arg,arg,...)") and answers from a script the test sets. Safe to
// call from a server thread while the test reads the record.
#pragma once

#include <trunkhost/control/trunkhostCommandIF.h>

#include <ptlib/tsamutex.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class RecordingCommandIF : public TrunkhostCommandIF {
 public:
  /// What KillSelf throws instead of ending the process.
  struct KillSelfCalled {};

  // Keeps only the pointers to its two texts, so these must live as long as the script entry does;
  // string literals do.
  struct Device {
    int32_t index = -1;
    const char* api = nullptr;
    const char* label = nullptr;
    int32_t inputs = 0;
    int32_t outputs = 0;
    // Built anew for each query, so an Edit shows in the next answer. An untouched Device gives
    // index -1, null texts and no channels.
    TrunkhostAudioDeviceInfo Info() const { return TrunkhostAudioDeviceInfo(index, api, label, inputs, outputs); }
  };
  // Has no default values, so a test should set all three fields. The transaction number is not
  // part of it: GetConnectionAudioRouteList adds the one it was called with.
  struct Route {
    int32_t device;
    int32_t port;
    bool playback;
  };

  /// The connection count is the number of connections with a status.
  static constexpr int kCountOfStatus = INT32_MIN;

  struct Script {
    std::string version = "2.7.1.1_win32";
    int major = 2, minor = 7, build = 1, patch = 1;
    // Counts up from here: with 1, the first creation returns 1 and leaves 2 for the next.
    int nextConnectionId = 1;  ///< returned by the next creation
    // The last id is worked out as nextConnectionId - 1, so switching this on before any creation
    // yields 0 with the default start.
    bool reuseConnectionId = false;  ///< creations return the last id again
    // The keys also serve as the list of connections in GetAllConnection while allConnectionsCount
    // is kCountOfStatus.
    std::map<int, int> status;  ///< connection status; 13 for others
    // An id with an empty vector is different from an id with no entry: the first gives an empty
    // list, the second a null pointer.
    std::map<int, std::vector<Route>> routes;  ///< no entry: no list
    // Filled by SetConnectionData as well as by the test, and read by GetConnectionData and
    // DataOf.
    std::map<int, std::string> data;
    std::map<int, std::string> lastActionError;
    TrunkhostAudioDeviceConfigStatus deviceStatus{false, true, 1};
    int numberOfDevices = 2;
    // Compared only in IsTransactionNumberValid. The device and route calls record the number they
    // get but answer the same for a stale one.
    int validTransaction = 1;  ///< the one transaction number that is valid
    std::map<int, Device> devices;
    Device lastInput, lastOutput;
    // Shared by attaching and detaching, so a test that wants them to differ must edit it between
    // the calls.
    bool routeResult = true;
    bool destroyResult = true;
    bool updateConferenceResult = true;
    int conferenceStatus = 0;
    TrunkhostConnectionStatistics statistics;
    bool shutdownAccepted = true;
    bool setGlobalResult = true;
    int formatResult = 0;  ///< CheckConnectionFormat's answer
    int formatCodec = 64, formatRate = 16000, formatDuration = 20;  ///< in force
    std::string notStored;  ///< SettingsNotStored's answer
    // One value for whatever key is asked. Left empty, it makes GetGlobalConfiguration return
    // false.
    std::string globalValue;
    std::string allConnections;  ///< the list text, unless counted from the statuses
    // Any other number is returned as it stands together with allConnections, and nothing checks
    // that the two agree. This lets a test script an error code or a count that does not match the
    // text.
    int allConnectionsCount = kCountOfStatus;
    int commandResult = 0;
    std::string softwareFile, softwareVersion;
    int softwareSize = -1;
  };

  /// Changes the script under the lock.
  void Edit(const std::function<void(Script&)>& change)
  {
    // The change runs with the lock held, so a server thread sees either none or all of the fields
    // set in one Edit.
    TsaLockGuard guard(m_lock);
    change(m_script);
  }
  std::vector<std::string> Calls()
  {
    // Returns a copy, which the test can walk through while a server thread goes on appending.
    TsaLockGuard guard(m_lock);
    return m_calls;
  }
  /// The recorded calls whose line starts with name followed by "(".
  std::vector<std::string> CallsOf(const std::string& name)
  {
    // Takes no lock of its own, because Calls locks and hands back a copy to search.
    std::vector<std::string> out;
    // The added "(" keeps longer names out: "CreateConnection" does not match a
    // "CreateConnectionNoAuth(...)" line. Both CreateConnection overloads do match, as they record
    // the same name.
    for (const std::string& call : Calls())
      if (call.rfind(name + "(", 0) == 0)
        out.push_back(call);
    return out;
  }
  void ForgetCalls()
  {
    TsaLockGuard guard(m_lock);
    m_calls.clear();
  }
  std::string DataOf(int id)
  {
    // Unlike GetConnectionData this leaves no line in the record, and "(none)" tells data never
    // set from data set to an empty text.
    TsaLockGuard guard(m_lock);
    auto it = m_script.data.find(id);
    return it != m_script.data.end() ? it->second : "(none)";
  }

  char* GetVersion() override
  {
    TsaLockGuard guard(m_lock);
    Record("GetVersion");
    // The caller gets a malloc'ed copy of its own and releases it with free().
    return strdup(m_script.version.c_str());
  }
  int GetMajorVersion() override { return Answer("GetMajorVersion", &Script::major); }
  int GetMinorVersion() override { return Answer("GetMinorVersion", &Script::minor); }
  int GetBuildVersion() override { return Answer("GetBuildVersion", &Script::build); }
  int GetPatchVersion() override { return Answer("GetPatchVersion", &Script::patch); }

  int CreateConnection(const char* user, const char* password, const char* loginAddress, uint16_t loginPort,
                       const char* mediaAddress, uint16_t mediaPort, int type, int tries, int intervalMs) override
  {
    TsaLockGuard guard(m_lock);
    // Recording and numbering happen under one lock, so the order of creation lines is the order
    // in which ids were given out, even with several threads.
    Record("CreateConnection", S(user), S(password), S(loginAddress), loginPort, S(mediaAddress), mediaPort, type,
           tries, intervalMs);
    return NewId();
  }
  int CreateConnectionNoAuth(const char* user, uint32_t userId, const char* mediaAddress, uint16_t mediaPort) override
  {
    TsaLockGuard guard(m_lock);
    Record("CreateConnectionNoAuth", S(user), userId, S(mediaAddress), mediaPort);
    return NewId();
  }
  int CreateConnection(const char* user, const char* password, const char* loginAddress, uint16_t loginPort,
                       const char* mediaAddress, uint16_t mediaPort, int type) override
  {
    TsaLockGuard guard(m_lock);
    // Recorded under the same name as the longer overload; seven arguments instead of nine show
    // which one was called.
    Record("CreateConnection", S(user), S(password), S(loginAddress), loginPort, S(mediaAddress), mediaPort, type);
    return NewId();
  }
  // Changes nothing else: the status, routes and data of the id stay in the script until a test
  // removes them, so GetAllConnection can still list it.
  bool DestroyConnection(int id) override { return Answer("DestroyConnection", &Script::destroyResult, id); }
  bool DestroyAllConnections() override { return Answer("DestroyAllConnections", true); }
  bool ReconnectAllConnections(bool onlyIfRequired) override
  {
    return Answer("ReconnectAllConnections", false, onlyIfRequired);
  }
  std::string GetConnectionLastActionError(int id) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetConnectionLastActionError", id);
    auto it = m_script.lastActionError.find(id);
    // An id without an entry and one scripted with an empty text look the same to the caller.
    return it != m_script.lastActionError.end() ? it->second : std::string();
  }
  bool SetConnectionData(int id, const char* data) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetConnectionData", id, S(data));
    // A null pointer is stored as an empty text, since a std::string cannot be built from null,
    // while the recorded line shows "(null)". The id need not belong to a known connection.
    m_script.data[id] = data != nullptr ? data : "";
    return true;
  }
  std::string GetConnectionData(int id) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetConnectionData", id);
    auto it = m_script.data.find(id);
    return it != m_script.data.end() ? it->second : std::string();
  }
  int GetConnectionStatus(int id) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetConnectionStatus", id);
    // Uses find because operator[] would add the id to the map, and GetAllConnection would then
    // count it.
    auto it = m_script.status.find(id);
    return it != m_script.status.end() ? it->second : 13;
  }

  TrunkhostAudioDeviceConfigStatus HasAudioDeviceStatusChanged() override
  {
    TsaLockGuard guard(m_lock);
    Record("HasAudioDeviceStatusChanged");
    return m_script.deviceStatus;
  }
  bool IsTransactionNumberValid(int t) override
  {
    TsaLockGuard guard(m_lock);
    Record("IsTransactionNumberValid", t);
    return t == m_script.validTransaction;
  }
  int GetNumberOfAudioDevices(int t) override { return Answer("GetNumberOfAudioDevices", &Script::numberOfDevices, t); }
  TrunkhostAudioDeviceInfo GetAudioDeviceInformation(int t, int index) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetAudioDeviceInformation", t, index);
    // Looks up the map key, not Device::index. The two are set separately, so a test should keep
    // them equal unless it wants a mismatch.
    auto it = m_script.devices.find(index);
    return it != m_script.devices.end() ? it->second.Info() : TrunkhostAudioDeviceInfo();
  }
  TrunkhostAudioDeviceInfo GetLastInputDevice() override
  {
    TsaLockGuard guard(m_lock);
    Record("GetLastInputDevice");
    return m_script.lastInput.Info();
  }
  TrunkhostAudioDeviceInfo GetLastOutputDevice() override
  {
    TsaLockGuard guard(m_lock);
    Record("GetLastOutputDevice");
    return m_script.lastOutput.Info();
  }
  bool AttachConnectionToAudioDevice(int t, int id, int device, int port, int direction) override
  {
    // Recorded as "Attach", not under the method's name, so CallsOf needs "Attach" to find it; the
    // same goes for "Detach" below.
    return Answer("Attach", &Script::routeResult, t, id, device, port, direction);
  }
  bool DetachConnectionFromAudioDevice(int t, int id, int device, int port, int direction) override
  {
    return Answer("Detach", &Script::routeResult, t, id, device, port, direction);
  }
  TrunkhostAudioRouteList* GetConnectionAudioRouteList(int t, int id) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetConnectionAudioRouteList", t, id);
    auto it = m_script.routes.find(id);
    if (it == m_script.routes.end())
      return nullptr;
    // Each call builds a new list, and its routes carry the caller's transaction number: asked
    // with t = 5, every route holds 5.
    TrunkhostAudioRouteList* list = TrunkhostAudioRouteList::Create();
    for (const Route& r : it->second)
      list->Append(TrunkhostAudioRoute::Create(t, r.device, r.port, r.playback, 100));
    return list;
  }
  bool IdentifyAudioDevicePort(int a, int b, int c, int d) override
  {
    return Answer("IdentifyAudioDevicePort", false, a, b, c, d);
  }

  bool RequestPublicConfList(int id) override { return Answer("RequestPublicConfList", true, id); }
  bool RequestConference(int id) override { return Answer("RequestConference", true, id); }
  bool RequestContacts(int id) override { return Answer("RequestContacts", true, id); }
  bool SelectPartition(int id, int p) override { return Answer("SelectPartition", true, id, p); }
  bool SelectRole(int id, int r) override { return Answer("SelectRole", true, id, r); }
  bool RequestContactGroups(int id) override { return Answer("RequestContactGroups", true, id); }
  bool RequestChannels(int id) override { return Answer("RequestChannels", true, id); }
  bool SetStatus(int id, int type, int status, int in, int out) override
  {
    return Answer("SetStatus", true, id, type, status, in, out);
  }
  bool SetICMode(int id, int mode) override { return Answer("SetICMode", true, id, mode); }
  bool SendInvite(int id, int cmd, const char* source, uint64_t conference, uint64_t destination) override
  {
    return Answer("SendInvite", true, id, cmd, S(source), conference, destination);
  }
  bool SendChatMsg(int id, uint64_t cid, const char* user, const char* message, uint64_t destination) override
  {
    return Answer("SendChatMsg", true, id, cid, S(user), S(message), destination);
  }
  bool UpdateConference(int id, uint64_t conference, int permissions) override
  {
    return Answer("UpdateConference", &Script::updateConferenceResult, id, conference, permissions);
  }
  bool SetConferenceVolume(int id, uint64_t conference, uint16_t volume) override
  {
    return Answer("SetConferenceVolume", true, id, conference, volume);
  }
  bool MuteConference(int id, uint64_t conference) override { return Answer("MuteConference", true, id, conference); }
  bool UnmuteConference(int id, uint64_t conference) override
  {
    return Answer("UnmuteConference", true, id, conference);
  }
  int GetConferenceStatus(int id, uint64_t conference) override
  {
    return Answer("GetConferenceStatus", &Script::conferenceStatus, id, conference);
  }
  bool SetConferenceCall(int id, uint64_t conference, uint16_t callSet) override
  {
    return Answer("SetConferenceCall", true, id, conference, callSet);
  }
  TrunkhostConnectionStatistics GetStatistics(int id) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetStatistics", id);
    return m_script.statistics;
  }
  bool PauseMedia(int id, int direction) override { return Answer("PauseMedia", true, id, direction); }
  bool ResumeMedia(int id, int direction) override { return Answer("ResumeMedia", true, id, direction); }

  void SetMasterUserCredentials(const char* user, uint32_t id) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetMasterUserCredentials", S(user), id);
  }
  void SetConnectionParameters(int encrypt, int protect, int codec, int rate, int frameMs) override
  {
    // Only recorded. GetConnectionFormat goes on answering the scripted format, so a test that
    // expects the new one must set it with Edit.
    TsaLockGuard guard(m_lock);
    Record("SetConnectionParameters", encrypt, protect, codec, rate, frameMs);
  }
  int CheckConnectionFormat(int codec, int rate, int frameMs) override
  {
    // The arguments are not compared with the format in force; formatResult is the answer for any
    // combination.
    return Answer("CheckConnectionFormat", &Script::formatResult, codec, rate, frameMs);
  }
  void GetConnectionFormat(int& codec, int& rate, int& frameMs) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetConnectionFormat");
    // All three are read under one lock, so a concurrent Edit cannot leave the caller with a mix
    // of old and new values.
    codec = m_script.formatCodec;
    rate = m_script.formatRate;
    frameMs = m_script.formatDuration;
  }
  std::string SettingsNotStored() override
  {
    TsaLockGuard guard(m_lock);
    Record("SettingsNotStored");
    return m_script.notStored;
  }
  void SetAudioProcessingParameters(int minJitter, int expJitter, int maxBuffer, int reduceWait, bool deleteOnReduce,
                                    int silenceMode, bool vad, bool agc, bool noise, bool aec) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetAudioProcessingParameters", minJitter, expJitter, maxBuffer, reduceWait, deleteOnReduce, silenceMode,
           vad, agc, noise, aec);
  }
  void SetSilenceDetectParameters(int id, int a, int b, int c, int d, int e) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetSilenceDetectParameters", id, a, b, c, d, e);
  }
  void SetAudioGains(int id, int in, int out) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetAudioGains", id, in, out);
  }
  void SetAudioGainOffsets(int id, int in, int out) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetAudioGainOffsets", id, in, out);
  }
  void SetEchoCancelParameters(int id, int value) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetEchoCancelParameters", id, value);
  }
  void SetFFTDetectionParameters(int id, int value) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetFFTDetectionParameters", id, value);
  }
  bool SetGlobalConfiguration(const char* text) override
  {
    return Answer("SetGlobalConfiguration", &Script::setGlobalResult, S(text));
  }
  bool GetGlobalConfiguration(const char* key, std::string& value) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetGlobalConfiguration", S(key));
    value = m_script.globalValue;
    return !value.empty();
  }
  int GetAllConnection(std::string& list) override
  {
    TsaLockGuard guard(m_lock);
    Record("GetAllConnection");
    list = m_script.allConnections;
    int count = m_script.allConnectionsCount;
    // Drops the scripted text and builds the list from the status map in ascending order of id.
    // With entries for 7 and 3 the list becomes "3;7" and the count 2; with no entries it is empty
    // and 0.
    if (count == kCountOfStatus) {
      list.clear();
      count = 0;
      for (const auto& entry : m_script.status) {
        list += (list.empty() ? "" : ";") + std::to_string(entry.first);
        ++count;
      }
    }
    return count;
  }
  int Command(int command, int data) override { return Answer("Command", &Script::commandResult, command, data); }
  TrunkhostErrorQueue* RetrieveErrorQueue() override
  {
    TsaLockGuard guard(m_lock);
    Record("RetrieveErrorQueue");
    // There is never a queue to hand over, so callers get null.
    return nullptr;
  }
  bool ShutDownApplication(int period) override
  {
    return Answer("ShutDownApplication", &Script::shutdownAccepted, period);
  }
  void SetConnectionUserId(int id, uint32_t userId) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetConnectionUserId", id, userId);
  }
  void SetConnectionDataString(int id, const char* text) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetConnectionDataString", id, S(text));
  }
  void SetConnectionInfoString(int id, const char* text) override
  {
    TsaLockGuard guard(m_lock);
    Record("SetConnectionInfoString", id, S(text));
  }
  [[noreturn]] void KillSelf() override
  {
    {
      TsaLockGuard guard(m_lock);
      Record("KillSelf");
    }
    // Throwing lets a [[noreturn]] function leave without ending the process. The line is already
    // recorded and the lock released by then, so a test can catch KillSelfCalled and inspect the
    // calls.
    throw KillSelfCalled{};
  }
  void OnEvent(TrunkhostEvent* event) override
  {
    TsaLockGuard guard(m_lock);
    Record("OnEvent");
    // Takes ownership: the event is gone when this returns, and its content is not recorded.
    delete event;
  }
  bool AddEventListener(TrunkhostEventListener* listener) override
  {
    TsaLockGuard guard(m_lock);
    Record("AddEventListener");
    // Takes ownership and deletes the listener at once, so it never receives an event and the
    // caller must not use it after the call, although the answer is true.
    delete listener;
    return true;
  }
  std::string GetCurrentSoftwareFile() override { return Answer("GetCurrentSoftwareFile", &Script::softwareFile); }
  int GetCurrentSoftwareSize() override { return Answer("GetCurrentSoftwareSize", &Script::softwareSize); }
  std::string GetCurrentSoftwareVersionName() override
  {
    return Answer("GetCurrentSoftwareVersionName", &Script::softwareVersion);
  }

 private:
  // Streaming a null char pointer is undefined, so text arguments pass through here before Record.
  static std::string S(const char* text) { return text != nullptr ? text : "(null)"; }

  // The caller must already hold m_lock. Arguments are written with the stream's defaults, so a
  // bool appears as 1 or 0, and commas inside a text are not escaped.
  template <class... Args>
  void Record(const char* name, const Args&... args) TSA_REQUIRES(m_lock)
  {
    std::ostringstream line;
    line << name << "(";
    // Empty for the first argument and "," from then on, as the fold runs from left to right:
    // "Attach" with 1 and 2 gives "Attach(1,2)". With no arguments the fold is empty and this goes
    // unused, hence the attribute.
    [[maybe_unused]] const char* separator = "";
    ((line << separator << args, separator = ","), ...);
    line << ")";
    m_calls.push_back(line.str());
  }
  // Records the call and answers a fixed value or a copy of the scripted one.
  template <class T, class... Args>
  T Answer(const char* name, const T& value, const Args&... args)
  {
    // Locks for itself, so it is for overrides that do not hold the guard yet.
    TsaLockGuard guard(m_lock);
    Record(name, args...);
    return value;
  }
  // Chosen over the overload above when given a pointer to a Script member, being the more
  // specialised. Passing the member rather than its value delays the read until the lock is held.
  template <class T, class... Args>
  T Answer(const char* name, T Script::*member, const Args&... args)
  {
    TsaLockGuard guard(m_lock);
    Record(name, args...);
    return m_script.*member;
  }
  int NewId() TSA_REQUIRES(m_lock)
  {
    // After a creation returned 1 the counter is 2, so reuse answers 2 - 1 = 1 again and leaves
    // the counter alone.
    if (m_script.reuseConnectionId)
      return m_script.nextConnectionId - 1;
    return m_script.nextConnectionId++;
  }

  // Guards the script and the record together, so that noting a call and choosing its answer are
  // one step for other threads.
  TsaMutex m_lock;
  Script m_script TSA_GUARDED_BY(m_lock);
  std::vector<std::string> m_calls TSA_GUARDED_BY(m_lock);
};

}  // namespace testsupport
