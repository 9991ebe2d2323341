// Sound devices for calls in tests: listed aliases of the platform's test
// devices (a microphone alias plays a tone file, a loudspeaker alias keeps
// what it plays), and the level of one tone in a signal.
#pragma once

#include <ptlib/sound.h>
#include <ptlib/tsamutex.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace aliastest {

// Listed device names standing for other devices; a loudspeaker alias keeps
// what is written to it, and can be made to fail its writes.
class AliasDriver : public PSoundChannelDriver {
 public:
  struct Device {
    PString target;
    int direction;
    std::vector<int16_t> played;
    bool failing = false;
  };

  static AliasDriver& Instance()
  {
    static auto* driver = [] {
      auto* d = new AliasDriver;
      PSoundChannel::RegisterDriver(d, 50);
      return d;
    }();
    return *driver;
  }

  void Add(const PString& name, int direction, const PString& target)
  {
    TsaLockGuard lock(mutex);
    devices[std::string(name)] = Device{target, direction, {}, false};
  }
  void Clear()
  {
    TsaLockGuard lock(mutex);
    devices.clear();
  }
  PString Target(const PString& name)
  {
    TsaLockGuard lock(mutex);
    auto it = devices.find(std::string(name));
    return it == devices.end() ? PString() : it->second.target;
  }
  // False when the device is failing.
  bool Played(const PString& name, const void* data, PINDEX length)
  {
    TsaLockGuard lock(mutex);
    auto it = devices.find(std::string(name));
    if (it == devices.end())
      return true;
    if (it->second.failing)
      return false;
    const auto* s = static_cast<const int16_t*>(data);
    it->second.played.insert(it->second.played.end(), s, s + length / 2);
    return true;
  }
  std::vector<int16_t> PlayedOn(const PString& name)
  {
    TsaLockGuard lock(mutex);
    return devices[std::string(name)].played;
  }
  void SetFailing(const PString& name, bool failing)
  {
    TsaLockGuard lock(mutex);
    devices[std::string(name)].failing = failing;
  }

  PString GetDriverName() const override { return "alias"; }
  PStringArray GetDeviceNames(int direction) override
  {
    TsaLockGuard lock(mutex);
    PStringArray names;
    for (const auto& [name, device] : devices)
      if (device.direction == direction)
        names.AppendString(PString(name));
    return names;
  }
  PSoundChannel* CreateDeviceChannel() override;

 private:
  TsaMutex mutex;
  std::map<std::string, Device> devices;
};

class AliasChannel : public PSoundChannel {
 public:
  bool Open(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
            unsigned bitsPerSample) override
  {
    name = device;
    return PSoundChannel::Open(AliasDriver::Instance().Target(device), dir, numChannels, sampleRate, bitsPerSample);
  }
  bool Write(const void* data, PINDEX length) override
  {
    if (!AliasDriver::Instance().Played(name, data, length)) {
      m_lastWriteCount = 0;
      return SetErrorValues(Miscellaneous, 0, LastWriteError);
    }
    return PSoundChannel::Write(data, length);
  }

 private:
  PString name;
};

inline PSoundChannel* AliasDriver::CreateDeviceChannel()
{
  return new AliasChannel;
}

// The level of frequency hz in the samples (Goertzel), as the RMS of a sine.
inline double ToneRms(const std::vector<int16_t>& s, size_t from, size_t to, double hz, unsigned rate = 16000)
{
  to = std::min(to, s.size());
  if (from >= to)
    return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  double re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    re += s[i] * std::cos(w * static_cast<double>(i - from));
    im += s[i] * std::sin(w * static_cast<double>(i - from));
  }
  const double n = static_cast<double>(to - from);
  return std::sqrt(re * re + im * im) * 2 / n / std::sqrt(2.0);
}

}  // namespace aliastest
