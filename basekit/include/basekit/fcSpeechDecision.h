// Voice activity from the speech probability (percent) that a speech
// preprocessor estimates for each frame: speech starts when the probability
// rises above the start threshold and goes on while it stays above the
// continue threshold. The Speex preprocessor estimates the probability
// whether or not its own voice detection is switched on; switching that on
// only adds this decision to its result (and prints a warning on standard
// error each time it is switched), so callers decide here instead.
//
// One instance per audio stream, used by the thread that runs the frames.
#pragma once

class FCSpeechDecision {
 public:
  FCSpeechDecision(int startPercent = 35, int continuePercent = 20) : m_start(startPercent), m_continue(continuePercent)
  {}

  // The decision for a frame of that probability; follows the previous one.
  bool Next(int probabilityPercent)
  {
    m_speech = probabilityPercent > m_start || (m_speech && probabilityPercent > m_continue);
    return m_speech;
  }
  bool Speech() const { return m_speech; }

 private:
  int m_start;
  int m_continue;
  bool m_speech = false;
};
