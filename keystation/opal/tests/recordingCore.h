// A panel core for the media engine's tests: installed while it lives, it
// records every report as "Name(arg,arg,...)", in order.
#pragma once

#include <mediaengine/panelCore.h>
#include <ptlib/tsamutex.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace mediatest {

// Reports may come from other threads while a test reads, so both sides go through the mutex.
// Destruction installs null rather than an earlier core, so the lifetimes of two recorders should
// not overlap.
class RecordingCore : public IPanelCore {
 public:
  // The members are built before this body runs, so a report arriving right after Install finds
  // the mutex and list ready.
  RecordingCore() { IPanelCore::Install(this); }
  ~RecordingCore() override { IPanelCore::Install(nullptr); }
  RecordingCore(const RecordingCore&) = delete;
  RecordingCore& operator=(const RecordingCore&) = delete;

  void AudioDetectionNotify(int flag) override { Add("AudioDetectionNotify", flag); }
  void SetCallEstablished(const PString& token, const PString& partyA, const PString& partyB) override
  {
    Add("SetCallEstablished", token, partyA, partyB);
  }
  void SetCallCleared(const PString& token, int reason) override { Add("SetCallCleared", token, reason); }
  void SetDisconnecting(const PString& token) override { Add("SetDisconnecting", token); }
  void ReportErrorToUI(int error, int code, const PString& text) override { Add("ReportErrorToUI", error, code, text); }
  void AudioDeviceIssue(int code, int loginCheck) override { Add("AudioDeviceIssue", code, loginCheck); }

  std::vector<std::string> Events()
  {
    TsaLockGuard guard(mutex);
    return events;
  }
  // The recorded events that begin with prefix.
  std::vector<std::string> Events(const std::string& prefix)
  {
    // Matching runs on a copy, without holding the lock. End the prefix with a separator to match
    // a whole argument: "SetDisconnecting(a:1)" leaves out a:12, which "SetDisconnecting(a:1"
    // would include.
    std::vector<std::string> found;
    for (const std::string& e : Events())
      if (e.compare(0, prefix.size(), prefix) == 0)
        found.push_back(e);
    return found;
  }
  void Clear()
  {
    TsaLockGuard guard(mutex);
    events.clear();
  }

 private:
  // Chosen over the template for PString arguments. Text goes in unquoted, so a comma inside it
  // looks like a separator.
  static void One(std::ostream& out, const PString& v) { out << v.View(); }
  template <class T>
  static void One(std::ostream& out, const T& v)
  {
    out << v;
  }
  template <class... Args>
  void Add(const char* name, const Args&... args)
  {
    std::ostringstream out;
    out << name << "(";
    bool first = true;
    ((out << (first ? "" : ","), One(out, args), first = false), ...);
    out << ")";
    // The line is formatted before locking, so the order of events is the order in which threads
    // get the mutex. A token "a:1" with reason 3 is stored as "SetCallCleared(a:1,3)".
    TsaLockGuard guard(mutex);
    events.push_back(out.str());
  }

  TsaMutex mutex;
  std::vector<std::string> events;
};

}  // namespace mediatest
