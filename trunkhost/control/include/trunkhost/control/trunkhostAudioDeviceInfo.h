// One audio device of the device list as the command interface answers it,
// and a connection's call statistics. Both are values; copies are
// independent.
#pragma once

#include <cstdint>

class TrunkhostAudioDeviceInfo {
 public:
  /// The no-device value: index -1, no names, no channels.
  TrunkhostAudioDeviceInfo() = default;
  /// Both names are copied when not null.
  TrunkhostAudioDeviceInfo(int32_t index, const char* hostApiName, const char* deviceLabel, int32_t maxInputChannels,
                           int32_t maxOutputChannels);
  TrunkhostAudioDeviceInfo(const TrunkhostAudioDeviceInfo& other);
  TrunkhostAudioDeviceInfo& operator=(const TrunkhostAudioDeviceInfo& other);
  virtual ~TrunkhostAudioDeviceInfo();

  int32_t index = -1;
  char* hostApiName = nullptr;  ///< owned, may be null
  char* deviceLabel = nullptr;  ///< owned, may be null: the friendly name
  int32_t maxInputChannels = 0;
  int32_t maxOutputChannels = 0;
};

/// The latest statistics of a connection's call; all zero when none are
/// available.
class TrunkhostConnectionStatistics {
 public:
  virtual ~TrunkhostConnectionStatistics() = default;
  TrunkhostConnectionStatistics() = default;
  TrunkhostConnectionStatistics(const TrunkhostConnectionStatistics&) = default;
  TrunkhostConnectionStatistics& operator=(const TrunkhostConnectionStatistics&) = default;

  uint32_t statsTimeIntervalInMs = 0;
  uint32_t packetsIncoming = 0;
  uint32_t packetsOutgoing = 0;
  uint32_t packetsDisordered = 0;
  uint32_t packetsTooLate = 0;
  uint32_t packetsMissing = 0;
  uint32_t packetsRecovered = 0;
  uint32_t packetsDropped = 0;
  uint32_t avgJitter = 0;
  uint32_t maxJitter = 0;
  uint32_t timeAvgBufferContent = 0;
  uint32_t timeMaxBufferContent = 0;
  uint32_t inactiveCount = 0;
};
