// Platform type, sound-device names and the buffer counts of the call sound channels.
#include <keystation/config.h>

#include "configlog.h"
#include "configtext.h"

#include <keystation/configtables.h>

#include <platform/os.h>
#include <ptlib/tsamutex.h>

#include <algorithm>

using namespace ConfigTables;

// Reads the sound devices on offer, moves the device settings back to the preferred devices when
// these are present, and supplies buffer counts for sound channels. Device names come from a
// lister held in a shared pointer and pass through one filter before callers or the preference
// check see them. The last-seen device lists are shared state, read and written under m_lock. For
// buffer counts, a frame size picks a configured text row, which is parsed into a short list and
// indexed by level.
int PelmarinConfig::GetOSType() const
{
  return PlatformOS::GetOSType();
}

PString PelmarinConfig::TruncateDeviceName(const PString& name) const
{
  return name;  // device names are used whole on this platform
}

PStringArray PelmarinConfig::FilterDeviceList(PStringArray devices) const
{
  // The index is looked up afresh for each name, because removing an entry shifts the ones behind
  // it. A name that isn't in the list is skipped.
  for (const char* drop : {"Null", "Default"}) {
    PINDEX index = devices.GetStringsIndex(drop);
    if (index != P_MAX_INDEX)
      devices.RemoveAt(index);
  }
  return devices;
}

PStringArray PelmarinConfig::GetPlayerSoundDevices() const
{
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // member changes in between. Without a lister the result is an empty list.
  CSoundDeviceLister* lister = m_deviceLister.load();
  return FilterDeviceList(lister != nullptr ? lister->GetPlayerDeviceNames() : PStringArray());
}

PStringArray PelmarinConfig::GetRecorderSoundDevices() const
{
  CSoundDeviceLister* lister = m_deviceLister.load();
  return FilterDeviceList(lister != nullptr ? lister->GetRecorderDeviceNames() : PStringArray());
}

// Device names carry no instance number to look past on this platform:
// only an exact name (the caller's own test) finds a device.
int PelmarinConfig::FindClosestDeviceId(const PStringArray&, const PString& name) const
{
  CFGLOG(8, "[CORE][CONFIG]FindClosestDeviceId, Device=" << name);
  return NotFoundIndex;
}

// For each of five device roles, switches the current setting to the preferred device if that
// device is now in the matching list; otherwise the setting stays as it is.
void PelmarinConfig::CheckPreferedDevices()
{
  CFGLOG(8, "[CORE][CONFIG]CheckPreferedDevices");
  const PStringArray players = GetPlayerSoundDevices();
  const PStringArray recorders = GetRecorderSoundDevices();
  struct Device {
    // Called with false for the device in use and with true for the preferred one; the setter gets
    // false, so only the former is written.
    PString (PelmarinConfig::*get)(bool) const;
    void (PelmarinConfig::*set)(const PString&, bool);
    // A reference to one of the two local lists above, which must outlive the table.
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
    // With current "A", preferred "B" and "B" listed, "B" is chosen. If both are equal, or "B" is
    // absent, the else branch runs and finds no index here, so nothing is written.
    if (preferred != current && device.list.Contains(preferred)) {
      chosen = preferred;
    } else {
      const int index = FindClosestDeviceId(device.list, preferred);
      // Must come before the indexing below, since NotFoundIndex is no valid position; the loop
      // goes on with the next role.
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
  // The return value is built before the guard releases the lock, so a concurrent setter can't
  // change the member midway.
  return m_lastPlayerSoundDevices;
}

PStringArray PelmarinConfig::GetLastRecorderSoundDevices() const
{
  TsaLockGuard guard(m_lock);
  return m_lastRecorderSoundDevices;
}

int PelmarinConfig::GetIVRSoundChannelBufferSize() const
{
  return 2;  // the server call's sound channel keeps two buffers at every level on this platform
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
  // The result has either three entries or none: tokens 4, 6, 8, 10 give 4, 6, 8, while 4, 6 gives
  // an empty list. Values above UINT32_MAX are capped before the cast, which would otherwise wrap
  // them to a small number.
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
  // The level is a zero-based index: with 4, 6, 8, level 1 gives 6. Level 3, or an empty list,
  // gives 0, so callers must expect a zero count.
  int count = level < list.GetSize() ? static_cast<int>(list.GetAt(level)) : 0;
  CFGLOG(8,
         "[CORE][CONFIG_QNT]Quintar BufferLevel:" << level << ",frameSize:" << frameSize << " -> BufferSize:" << count);
  // No platform adjustment on this platform: the count stands as read.
  CFGLOG(8, "[CORE][CONFIG_QNT]Buffer value after OS adjustment:" << count);
  return count;
}
