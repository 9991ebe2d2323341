// What the media engine reports to the panel core. The panel core installs
// its implementation at start-up; until then, and after it is removed, every
// report is only logged.
#pragma once

class IPanelCore {
 public:
  virtual ~IPanelCore() = default;

  // 0: the microphone delivers no audio; 1: audio is present again.
  virtual void AudioDetectionNotify(int flag);
  // A sound-device event: 16 no sound channel for a new stream (or no device
  // at the start of a call), 17 a device failed in use or while switching,
  // 25 audio released after the idle time-out, 26 a channel opened, devices
  // switched or audio restarted. loginCheck is 1 with 16 and 17, else 0.
  virtual void AudioDeviceIssue(int code, int loginCheck);

  // Installs the panel core (not owned); nullptr returns to the logging default.
  static void Install(IPanelCore* core);
  // The installed panel core, or the logging default.
  static IPanelCore& Current();
};
