/*
 * Chooses the name under which a device is shown and keeps a copy of a device's properties with a
 * check that they are usable.
 */
#include <trunkhost/portaudio/portAudioDevice.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>

PString PortAudioDevice::GetFriendlyDeviceName() const
{
  const char* api = GetHostApiName();
  // Any host API name containing this text gets the configured name instead of the device's own.
  if (api != nullptr && std::string(api).find("JACK Audio") != std::string::npos) {
    const PString name = TrunkhostConfig::Instance().GetJackDeviceName();
    FCLOG(8, "GetFriendlyDeviceName for JACK Device: " << FCEscapeControls(name.View()));
    return name;
  }
  const char* device = GetDeviceName();
  return PString(device != nullptr ? device : "");
}

void PortAudioInternalDevice::Clear()
{
  m_index = -1;
  m_hostApiName.clear();
  m_deviceName.clear();
  m_maxInputChannels = 0;
  m_maxOutputChannels = 0;
  m_defaultSampleRate = 0;
}

void PortAudioInternalDevice::Set(int32_t index, const char* hostApiName, const char* deviceName,
                                  int32_t maxInputChannels, int32_t maxOutputChannels, int32_t defaultSampleRate)
{
  // Clearing first means that a null name leaves an empty string, which IsValid then refuses.
  Clear();
  m_index = index;
  if (hostApiName != nullptr)
    m_hostApiName = hostApiName;
  if (deviceName != nullptr)
    m_deviceName = deviceName;
  m_maxInputChannels = maxInputChannels;
  m_maxOutputChannels = maxOutputChannels;
  m_defaultSampleRate = defaultSampleRate;
}

bool PortAudioInternalDevice::IsValid() const
{
  // One direction with channels is enough. Both rate limits are exclusive: 192000 passes, 200000
  // does not.
  return m_index >= 0 && !m_hostApiName.empty() && !m_deviceName.empty() &&
      (m_maxInputChannels > 0 || m_maxOutputChannels > 0) && m_defaultSampleRate > 0 && m_defaultSampleRate < 200000;
}
