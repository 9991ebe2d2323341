// What the media engine reports to the panel core. The panel core installs
// its implementation at start-up; until then, and after it is removed, every
// report is only logged.
#pragma once

class IPanelCore {
 public:
  virtual ~IPanelCore() = default;

  // 0: the microphone delivers no audio; 1: audio is present again.
  virtual void AudioDetectionNotify(int flag);

  // Installs the panel core (not owned); nullptr returns to the logging default.
  static void Install(IPanelCore* core);
  // The installed panel core, or the logging default.
  static IPanelCore& Current();
};
