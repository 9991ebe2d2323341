// Shared pieces of the audio manager tests: settings in a temporary folder
// that is also the current folder (where the file back end's files live),
// the errors the managers reported, test tones and how they were heard,
// streams opened without a device, and two connections joined by a wire.
#pragma once

#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/audioSignals.h>
#include <testsupport/ivpEngine.h>
#include <testsupport/soapPeers.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace audiotest {

/// Operation, error and detail of one report.
struct Report {
  uint32_t operation, error, detail;
  bool operator==(const Report&) const = default;
};

inline std::vector<Report> TakeReports()
{
  std::vector<Report> out;
  std::unique_ptr<TrunkhostErrorQueue> queue(PortAudioInfoManager::Instance().RetrieveErrorQueue());
  while (TrunkhostError* e = queue->Dequeue()) {
    out.push_back({e->GetArea(), e->GetCode(), e->GetDetail()});
    delete e;
  }
  return out;
}

constexpr int kRate = 48000;

inline std::vector<int16_t> Tone(int samples, double hz, double amplitude)
{
  return testsupport::ToneSamples(kRate, hz, size_t(samples), amplitude);
}

// Zero crossings per second, and RMS, of a stretch of samples.
inline double Frequency(const std::vector<int16_t>& s)
{
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    crossings += (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
  return crossings / 2.0 / (double(s.size()) / kRate);
}

inline double Rms(const std::vector<int16_t>& s)
{
  return testsupport::Rms(s, 0, s.size());
}

// Median frequency and level of the recorded 20 ms blocks that carry sound:
// on a loaded machine the real-time path may lose a block now and then.
struct Heard {
  double frequency = 0, level = 0;
  size_t blocks = 0;
};
inline Heard Listen(const std::vector<int16_t>& s)
{
  std::vector<double> frequencies, levels;
  for (size_t at = 0; at + 960 <= s.size(); at += 960) {
    const std::vector<int16_t> block(s.begin() + long(at), s.begin() + long(at + 960));
    if (Rms(block) < 1000)
      continue;
    frequencies.push_back(Frequency(block));
    levels.push_back(Rms(block));
  }
  Heard heard;
  heard.blocks = frequencies.size();
  if (heard.blocks == 0)
    return heard;
  std::sort(frequencies.begin(), frequencies.end());
  std::sort(levels.begin(), levels.end());
  heard.frequency = frequencies[heard.blocks / 2];
  heard.level = levels[heard.blocks / 2];
  return heard;
}

/// A stream of a manager without a device: configured and running at once.
inline void OpenWithoutDevice(AudioStreamConfig& c, int32_t direction, int32_t device, double rate, int32_t frames,
                              int32_t inputs, int32_t outputs)
{
  c.ResetStreamConfig();
  c.direction = direction;
  c.deviceNumber = device;
  c.samplingRate = rate;
  c.framesPerBuffer = frames;
  c.inputChannels = inputs;
  c.outputChannels = outputs;
  c.state.store(StreamStatus_Running);
}

// Connection 1 sends, connection 2 receives what 1 sends.
struct Wire {
  ivpmedia_direct_ap* to = nullptr;
  static void Transmit(void* context, ivp_frame* frame)
  {
    auto* w = static_cast<Wire*>(context);
    ivpmedia_receive_frame(w->to, ivpsupport::ReceivedCopy(frame));
    destroy_ivp_frame(frame, 3);
  }
};

/// Joins two connections' media states: what the sender captures reaches
/// the receiver's jitter buffer (a 16 kHz codec, the driver at kRate).
inline bool JoinPair(ivpmedia_direct_ap* sender, ivpmedia_direct_ap* receiver, Wire& wire)
{
  wire.to = receiver;
  ivpmedia_set_tx_addressing(sender, 0x7F000001, 6001, 42, 7);
  ivpmedia_set_transmit(sender, &Wire::Transmit, &wire);
  ivpmedia_set_tx_addressing(receiver, 0x7F000001, 6002, 43, 8);
  return config_audio_processing(sender, false, 20, kRate, 16000, 0x40, 0, 0, 0, 0, 0, 0, 0) &&
      config_audio_processing(receiver, true, 20, kRate, 16000, 0x40, 0, 0, 20, 80, 300, 1, 0);
}

class SettingsFolder : public testing::Test {
 protected:
  void SetUp() override
  {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    m_previous = here;
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    Settings("");
    TakeReports();
  }
  void TearDown() override
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    EXPECT_EQ(chdir(m_previous.c_str()), 0);
  }
  /// Replaces the settings file's contents ([Audio] section lines).
  void Settings(const std::string& audio)
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    testsupport::TempFolder::Write(m_dir.File("trunkhost.ini"), "[Audio]\n" + audio);
    m_file = std::make_unique<PConfig>(PString(m_dir.File("trunkhost.ini")), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_file.get());
  }
  std::string File(const std::string& name) const { return m_dir.File(name); }

  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
  std::string m_previous;
};

}  // namespace audiotest
