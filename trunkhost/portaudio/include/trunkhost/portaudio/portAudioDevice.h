// One audio device as the trunk host knows it: where PortAudio finds it, its
// host API and device names, its channel counts and default rate. Records
// are values; the device register hands out copies.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>
#include <string>

class PortAudioDevice {
 public:
  virtual ~PortAudioDevice() = default;
  virtual void Clear() = 0;
  virtual bool IsValid() const = 0;
  virtual int32_t GetDeviceIndex() const = 0;
  /// The name's characters, or null when the name is empty.
  virtual const char* GetHostApiName() const = 0;
  virtual const char* GetDeviceName() const = 0;
  /// The configured JACK device name for a device of a "JACK Audio" host
  /// API, else the device name.
  virtual PString GetFriendlyDeviceName() const;
  virtual int32_t GetMaxInputChannels() const = 0;
  virtual int32_t GetMaxOutputChannels() const = 0;
  virtual int32_t GetDefaultSampleRate() const = 0;
};

class PortAudioInternalDevice : public PortAudioDevice {
 public:
  PortAudioInternalDevice() = default;
  PortAudioInternalDevice(const PortAudioInternalDevice&) = default;
  PortAudioInternalDevice& operator=(const PortAudioInternalDevice&) = default;

  void Clear() override;
  /// Clears, then stores the values; a null name stays empty.
  void Set(int32_t index, const char* hostApiName, const char* deviceName, int32_t maxInputChannels,
           int32_t maxOutputChannels, int32_t defaultSampleRate);
  /// Index 0 or more, both names set, a channel in some direction, and a rate
  /// from 1 to 199999 Hz.
  bool IsValid() const override;
  int32_t GetDeviceIndex() const override { return GetIndex(); }
  const char* GetHostApiName() const override { return m_hostApiName.empty() ? nullptr : m_hostApiName.c_str(); }
  const char* GetDeviceName() const override { return m_deviceName.empty() ? nullptr : m_deviceName.c_str(); }
  int32_t GetMaxInputChannels() const override { return m_maxInputChannels; }
  int32_t GetMaxOutputChannels() const override { return m_maxOutputChannels; }
  int32_t GetDefaultSampleRate() const override { return m_defaultSampleRate; }
  virtual void SetDeviceIndex(int32_t index) { m_index = index; }
  virtual int32_t GetIndex() const { return m_index; }

 private:
  int32_t m_index = -1;
  std::string m_hostApiName;
  std::string m_deviceName;
  int32_t m_maxInputChannels = 0;
  int32_t m_maxOutputChannels = 0;
  int32_t m_defaultSampleRate = 0;
};
