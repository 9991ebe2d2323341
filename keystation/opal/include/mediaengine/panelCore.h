// What the media engine reports to the panel core. The panel core installs
// its implementation at start-up; until then, and after it is withdrawn,
// every report is only logged.
//
// Threads: reports come on any engine thread, and a report may make another
// on the same thread (a hang-up the core asks for reports the clear at
// once). Each report holds a Report while it runs; withdrawing a core waits
// until the reports other threads have inside that core have returned, so
// the core may be deleted once its withdrawal returns. Starting a report
// never waits for an installation or a withdrawal, but a report may take its
// time inside the core (the panel core's report of its own call's clear
// pauses, 2 s by default), and a withdrawal waits that long.
#pragma once

#include <ptlib/pstring.h>

class IPanelCore {
 public:
  virtual ~IPanelCore() = default;

  // 0: the microphone delivers no audio; 1: audio is present again.
  virtual void AudioDetectionNotify(int flag);
  // A call was established. partyB may carry the call's keys: an
  // implementation that logs or shows it passes it through FCRedact.
  virtual void SetCallEstablished(const PString& token, const PString& partyA, const PString& partyB);
  // A call ended with an OPAL end reason (0 when there was no call).
  virtual void SetCallCleared(const PString& token, int reason);
  // Every call ("*") or one call is being hung up.
  virtual void SetDisconnecting(const PString& token);
  // An error for the user: error id, code and text.
  virtual void ReportErrorToUI(int error, int code, const PString& text);
  // The sound-device events, with the numbers the panel core and the GUI get.
  enum AudioIssue : int {
    kAudioDeviceMissing = 16,  // no sound channel for a new stream, or no device at the start of a call
    kAudioDeviceFailed = 17,  // a device failed in use or while switching
    kAudioReleased = 25,  // audio released after the idle time-out
    kAudioDeviceOpened = 26,  // a channel opened, devices switched or audio restarted
  };
  // A sound-device event (an AudioIssue); loginCheck is 1 with
  // kAudioDeviceMissing and kAudioDeviceFailed, else 0.
  virtual void AudioDeviceIssue(int code, int loginCheck);

  // One report in progress, for as long as it lives: the panel core that was
  // installed when it began (counted as a report inside it), or the logging
  // default. Use it for one report or a few in a row:
  //   IPanelCore::Current()->SetCallCleared(token, reason);
  class Report {
   public:
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    IPanelCore* operator->() const { return m_core; }
    IPanelCore& operator*() const { return *m_core; }
    // Whether the report goes to an installed core (not the logging default).
    bool Installed() const { return m_counted; }

   private:
    friend class IPanelCore;
    Report();
    IPanelCore* m_core;
    bool m_counted;
  };

  // Installs core (not owned) in place of the installed one; nullptr returns
  // to the logging default. New reports go to core at once, and this returns
  // once every report other threads have inside the replaced core has
  // returned (as Withdraw). A core that another thread installs meanwhile
  // replaces this one in the same way.
  static void Install(IPanelCore* core);
  // When core is the installed one, no report enters it from now on (they
  // go to the logging default). Whether installed or not, this returns once
  // every report other threads have inside core has returned; reports of the
  // calling thread's own are not waited for (a report may end the core it
  // is in).
  static void Withdraw(IPanelCore* core);
  // A report to the installed panel core, or to the logging default.
  static Report Current();
  // The reports in progress inside the installed and the withdrawn cores.
  static int ReportsInProgress();
};
