// Platform type, sound-device names and the buffer counts of the call sound channels.
#include <keystation/config.h>

#include "configlog.h"
#include "configtext.h"

#include <keystation/configtables.h>

#include <platform/os.h>
#include <ptlib/tsamutex.h>

#include <algorithm>

using namespace ConfigTables;

namespace {

// Position of the instance marker "(" digit "-" in a device name, or npos.
size_t FindInstanceMarker(const std::string& name)
{
  for (size_t i = 0; i + 2 < name.size(); ++i)
    if (name[i] == '(' && name[i + 1] >= '0' && name[i + 1] <= '9' && name[i + 2] == '-')
      return i;
  return std::string::npos;
}

// The name without the three characters after the marker's parenthesis.
std::string WithoutMarker(const std::string& name, size_t marker)
{
  std::string out = name;
  out.erase(marker + 1, 3);
  return out;
}

const char MarkerExpression[] = "([0-9]-";

}  // namespace

int PelmarinConfig::GetOSType() const
{
  const int override = m_osTypeOverride.load();
  return override != 0 ? override : PlatformOS::GetOSType();
}

PString PelmarinConfig::TruncateDeviceName(const PString& name) const
{
  if (GetOSType() != PlatformOS::OSTypeWindowsVista || name.GetLength() <= 31)
    return name;
  std::string cut(name.Left(31));
  while (!cut.empty() && cut.back() == ' ')
    cut.pop_back();
  return cut;
}

PStringArray PelmarinConfig::FilterDeviceList(PStringArray devices) const
{
  for (const char* drop : {"Null", "Default"}) {
    PINDEX index = devices.GetStringsIndex(drop);
    if (index != P_MAX_INDEX)
      devices.RemoveAt(index);
  }
  return devices;
}

PStringArray PelmarinConfig::GetPlayerSoundDevices() const
{
  CSoundDeviceLister* lister = m_deviceLister.load();
  return FilterDeviceList(lister != nullptr ? lister->GetPlayerDeviceNames() : PStringArray());
}

PStringArray PelmarinConfig::GetRecorderSoundDevices() const
{
  CSoundDeviceLister* lister = m_deviceLister.load();
  return FilterDeviceList(lister != nullptr ? lister->GetRecorderDeviceNames() : PStringArray());
}

int PelmarinConfig::FindClosestDeviceId(const PStringArray& devices, const PString& name) const
{
  CFGLOG(8, "[CORE][CONFIG]FindClosestDeviceId, Device=" << name);
  if (GetOSType() != PlatformOS::OSTypeWindowsVista)
    return NotFoundIndex;
  CFGLOG(8, "Config.FindClosestDeviceID " << MarkerExpression);
  std::string stored(name);
  const size_t marker = FindInstanceMarker(stored);
  if (marker != std::string::npos)
    stored = WithoutMarker(stored, marker);
  else
    CFGLOG(16,
           "Config.FindClosestDeviceID Regex Error "
               << "no match");
  for (PINDEX i = 0; i < devices.GetSize(); ++i) {
    const std::string present(devices[i]);
    const size_t at = FindInstanceMarker(present);
    if (at != std::string::npos) {
      CFGLOG(8,
             "Config.FindClosestDeviceID " << present.substr(0, at + 1) << " "
                                           << (at + 4 < present.size() ? present.substr(at + 4) : std::string()));
      if (WithoutMarker(present, at) == stored)
        return i;
    }
    if (present == stored)
      return i;
  }
  return NotFoundIndex;
}

void PelmarinConfig::CheckPreferedDevices()
{
  CFGLOG(8, "[CORE][CONFIG]CheckPreferedDevices");
  const PStringArray players = GetPlayerSoundDevices();
  const PStringArray recorders = GetRecorderSoundDevices();
  struct Device {
    PString (PelmarinConfig::*get)(bool) const;
    void (PelmarinConfig::*set)(const PString&, bool);
    const PStringArray& list;
  };
  const Device devices[] = {
      {&PelmarinConfig::GetSelectedPlayerSoundDevice, &PelmarinConfig::SelectPlayerSoundDevice, players},
      {&PelmarinConfig::GetSelectedRecorderSoundDevice, &PelmarinConfig::SelectRecorderSoundDevice, recorders},
      {&PelmarinConfig::GetPlayerHandsFreeDevice, &PelmarinConfig::SetPlayerHandsFreeDevice, players},
      {&PelmarinConfig::GetRecorderHandsFreeDevice, &PelmarinConfig::SetRecorderHandsFreeDevice, recorders},
      {&PelmarinConfig::GetSelectedRingDevice, &PelmarinConfig::SelectRingDevice, players},
  };
  for (const Device& device : devices) {
    const PString current = (this->*device.get)(false);
    const PString preferred = (this->*device.get)(true);
    PString chosen;
    if (preferred != current && device.list.Contains(preferred)) {
      chosen = preferred;
    } else {
      const int index = FindClosestDeviceId(device.list, preferred);
      if (index == NotFoundIndex)
        continue;
      chosen = device.list[index];
    }
    (this->*device.set)(chosen, false);
  }
}

void PelmarinConfig::SetLastPlayerSoundDevices(const PStringArray& devices)
{
  CFGLOG(4, "[CORE][CONFIG]SetLastPlayerSoundDevices:" << devices);
  TsaLockGuard guard(m_lock);
  m_lastPlayerSoundDevices = devices;
}

void PelmarinConfig::SetLastRecorderSoundDevices(const PStringArray& devices)
{
  CFGLOG(4, "[CORE][CONFIG]SetLastRecorderSoundDevices:" << devices);
  TsaLockGuard guard(m_lock);
  m_lastRecorderSoundDevices = devices;
}

PStringArray PelmarinConfig::GetLastPlayerSoundDevices() const
{
  TsaLockGuard guard(m_lock);
  return m_lastPlayerSoundDevices;
}

PStringArray PelmarinConfig::GetLastRecorderSoundDevices() const
{
  TsaLockGuard guard(m_lock);
  return m_lastRecorderSoundDevices;
}

int PelmarinConfig::GetIVRSoundChannelBufferSize() const
{
  static const int sizes[4][3] = {{3, 6, 9}, {5, 9, 12}, {2, 2, 2}, {2, 4, 6}};
  const int level = GetSoundChannelBufferLevel();
  const int os = GetOSType();
  if (os < 1 || os > 4)
    return 6;
  return sizes[os - 1][level];
}

// ------------------------------------------------------------------ QuintarConfig buffers

PDWORDArray QuintarConfig::GetBufferList(int frameSize) const
{
  const Setting& row = frameSize == 16 ? QntBufferListLan
      : frameSize == 24                ? QntBufferListWan
      : frameSize == 40                ? QntBufferListInternet
                                       : QntBufferLevelInternet;
  const std::vector<std::string> tokens = ConfigText::Split(std::string(Owner().ReadText(row)), ",-");
  PDWORDArray counts;
  if (tokens.size() > 2)
    for (PINDEX i = 0; i < 3; ++i)
      counts.SetAt(i, static_cast<DWORD>(std::min<uint64_t>(ConfigText::ParseUnsigned(tokens[i]), UINT32_MAX)));
  return counts;
}

int QuintarConfig::GetSoundChannelBufferSize() const
{
  const int level = GetSoundChannelBufferLevel();
  const int frameSize = GetFrameSize();
  const PDWORDArray list = GetBufferList(frameSize);
  int count = level < list.GetSize() ? static_cast<int>(list.GetAt(level)) : 0;
  CFGLOG(8,
         "[CORE][CONFIG_QNT]Quintar BufferLevel:" << level << ",frameSize:" << frameSize << " -> BufferSize:" << count);
  const int os = Owner().GetOSType();
  if (os == PlatformOS::OSTypeWindowsVista)
    count += 3;
  else if (os == PlatformOS::OSTypeMacOSX)
    count = 6;
  CFGLOG(8, "[CORE][CONFIG_QNT]Buffer value after OS adjustment:" << count);
  return count;
}
