// Silence detection settings of the call manager.
#pragma once

class OpalSilenceDetector {
 public:
  enum Mode { NoSilenceDetection, FixedSilenceDetection, AdaptiveSilenceDetection, NumModes };

  struct Params {
    Params(Mode mode = AdaptiveSilenceDetection, unsigned threshold = 0, unsigned signalDeadband = 80,
           unsigned silenceDeadband = 3200, unsigned adaptivePeriod = 4800)
        : m_mode(mode),
          m_threshold(threshold),
          m_signalDeadband(signalDeadband),
          m_silenceDeadband(silenceDeadband),
          m_adaptivePeriod(adaptivePeriod)
    {}

    Mode m_mode;
    unsigned m_threshold;  // silence threshold (0 = adaptive start)
    unsigned m_signalDeadband;  // time of signal before talk burst starts
    unsigned m_silenceDeadband;  // time of silence before talk burst ends
    unsigned m_adaptivePeriod;  // time to measure levels in adaptive mode
  };
};
