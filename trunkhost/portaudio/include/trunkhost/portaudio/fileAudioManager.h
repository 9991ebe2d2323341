// The file audio back end: how the trunk host runs without sound hardware.
//
// Device 1 offers nbrInputFileChannels capture ports and
// nbrOutputFileChannels playback ports (each at most 64). Capture port c
// reads "in<c+1>.pcm" (or the inputFile setting's base name and extension)
// and sends it to the connection routed there, wrapping at the end of the
// file; playback port c records the connection's mixed audio into
// "out<c+1>.pcm" (or the outputFile setting). Raw files are 16-bit
// little-endian mono at the driver rate; "wav" files are read and written
// through libsndfile (mono, 16-bit, driver rate; output headers kept current
// while recording). Names are relative to the current folder; a setting that
// is not a plain name falls back to the default. One I/O thread per
// direction runs a cycle per codec frame duration.
#pragma once

#include <trunkhost/portaudio/trunkhostAudioManager.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcThread.h>

#include <atomic>
#include <cstdio>
#include <string>

struct ivp_frame;
struct sf_private_tag;

/// One channel's file.
struct AudioFileSlot {
  bool wav = false;
  FILE* file = nullptr;  ///< raw files
  sf_private_tag* sound = nullptr;  ///< wav files
  int32_t bytesRead = 0;  ///< bytes already in the pending capture frame
  ivp_frame* pending = nullptr;
  bool created = false;  ///< an output file once created is reopened for appending
  bool failureLogged = false;  ///< an open failure or an empty input is logged once per streak

  bool IsOpen() const { return file != nullptr || sound != nullptr; }
  void Close();
};

class AudioStreamFileConfig : public AudioStreamConfig {
 public:
  explicit AudioStreamFileConfig(TrunkhostAudioManager* owner) : AudioStreamConfig(owner) {}
  ~AudioStreamFileConfig() override;
  /// The base reset, then every channel file closed and its slot emptied.
  void ResetStreamConfig() override;

  AudioFileSlot slots[kAudioMaxPorts];
  FCAdaptiveSleep sleeper;
};

class FileAudioManager : public TrunkhostAudioManager {
 public:
  FileAudioManager();
  ~FileAudioManager() override;

  bool SetConnectionAudioRoute(uint64_t callToken, uint32_t reserved, int32_t transactionNumber, int32_t deviceNumber,
                               int32_t port, bool playback, int32_t level) override;
  bool OpenStream(int32_t transactionNumber, int32_t direction, int32_t deviceNumber, double samplingRate,
                  int32_t framesPerBuffer) override;
  bool CloseStream(int32_t direction) override;

  /// The configured channel counts, each limited to 0..64.
  static int32_t InputChannels();
  static int32_t OutputChannels();
  /// The file name of a channel (0-based) of a direction.
  static std::string FileName(bool playback, int32_t channel);
  /// The full path of a file name in the current folder (the name alone
  /// when the folder cannot be read).
  static std::string InCurrentFolder(const std::string& name);
  /// Test hook: the next `count` output writes count as failed.
  static void FailNextWrites(int count);

 private:
  static void* FileIoThread(void* config);
  void RunIo(AudioStreamFileConfig& config);
  void CaptureChannel(AudioStreamFileConfig& config, int32_t channel, int32_t blockBytes, const char* name);
  void PlaybackChannel(AudioStreamFileConfig& config, int32_t channel, int32_t blockBytes, const char* name);

  FCThread m_captureThread;
  FCThread m_playbackThread;
  std::atomic<bool> m_captureRunning{false};
  std::atomic<bool> m_playbackRunning{false};
};
