/*
 * Keeps a list of connection entries keyed by call token and answers driver settings with fixed
 * zeros. Registering adds an entry, the first deregistration step removes it, and the second has
 * nothing left to do. No lock is taken here, so callers must keep calls that touch the list from
 * overlapping.
 */
#include <trunkhost/ivpmedia/ivpMediaAudioDriverManager.h>

#include <algorithm>

bool IVPMediaAudioDriverManager::RegisterIvpConnection(uint64_t callToken, ivpmedia_direct_ap* ap, int32_t value1,
                                                       int32_t value2)
{
  // A token can be registered once; the access point must be non-null even for token 0, whose
  // entry does not keep it.
  if (ap == nullptr || FindEntry(callToken) != nullptr)
    return false;
  // Token 0 gets a special entry with fixed values and the last flag set; the caller's values are
  // ignored.
  if (callToken == 0)
    m_entries.push_back(std::make_unique<IVPConnectionEntry>(0, nullptr, -1, 0, true));
  else
    m_entries.push_back(std::make_unique<IVPConnectionEntry>(callToken, ap, value1, value2, false));
  return true;
}

bool IVPMediaAudioDriverManager::InitDeregisterIvpConnection(uint64_t callToken, uint32_t)
{
  return RemoveEntry(callToken);
}

bool IVPMediaAudioDriverManager::FinishDeregisterIvpConnection(uint64_t)
{
  return true;
}

// The list owns the entry: the pointer survives other additions and removals, but dies when this
// token is removed.
IVPConnectionEntry* IVPMediaAudioDriverManager::FindEntry(uint64_t callToken) const
{
  const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [callToken](const auto& entry) { return entry->callToken == callToken; });
  return found != m_entries.end() ? found->get() : nullptr;
}

bool IVPMediaAudioDriverManager::RemoveEntry(uint64_t callToken)
{
  const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [callToken](const auto& entry) { return entry->callToken == callToken; });
  if (found == m_entries.end())
    return false;
  m_entries.erase(found);
  return true;
}

// The argument is ignored, and 0 is no usable rate: ivpcodecs_resampler_create, for one, refuses
// it.
int32_t IVPMediaAudioDriverManager::GetDriverSamplingRate(int32_t)
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetJbMinimumJitter()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetJbExpectedJitter()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetJbMaximumBuffer()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetJbReduceWaitingPeriod()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetJbDeleteOnReduction()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetNoiseFilter()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetVoiceActivityDetection()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetSilenceSuppressAdaptivePeriod()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetSilenceSuppressSignalDeadband()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetSilenceSuppressSilenceDeadband()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetLossProtectionLevel()
{
  return 0;
}
int32_t IVPMediaAudioDriverManager::GetRecoveryRange()
{
  return 0;
}
