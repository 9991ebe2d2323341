// What the media engine reports to the panel core. The panel core installs
// its implementation at start-up; until then, and after it is removed, every
// report is only logged.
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

  // Installs the panel core (not owned); nullptr returns to the logging default.
  static void Install(IPanelCore* core);
  // The installed panel core, or the logging default.
  static IPanelCore& Current();
};
