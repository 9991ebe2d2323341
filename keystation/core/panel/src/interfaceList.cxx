// The trunk host's interface descriptions.
#include <keystation/panel/interfaceList.h>

void InterfaceList::Store(const CInterfaceInfo& info)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  // Index 0 starts a new enumeration, so interfaces of the previous one do not linger: storing 0,
  // 1, 2 and then 0 again leaves only the new 0.
  if (info.m_interfaceIdx == 0)
    m_records.clear();
  m_records.insert_or_assign(info.m_interfaceIdx, info);
}

bool InterfaceList::Get(uint32_t index, CInterfaceInfo& out)
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  auto it = m_records.find(index);
  if (it == m_records.end()) {
    // A miss overwrites out as well, so the caller never keeps data of an earlier lookup.
    out = CInterfaceInfo(index, 0, PString(), PString(), 0, 0);
    return false;
  }
  out = it->second;
  return true;
}

int InterfaceList::Find(int direction, const PString& label)
{
  if (direction != 1 && direction != 2)
    return -1;
  TsaLockGuard<TsaMutex> lock(m_lock);
  for (const auto& entry : m_records) {
    const CInterfaceInfo& info = entry.second;
    // Direction 1 counts inputs and 2 outputs; an interface without ports on that side is skipped
    // even when its label matches.
    const int ports = direction == 1 ? info.m_nbrInputs : info.m_nbrOutputs;
    if (ports > 0 && info.m_deviceLabel == label)
      return static_cast<int>(entry.first);
  }
  return -1;
}

int InterfaceList::Size()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  return static_cast<int>(m_records.size());
}

void InterfaceList::Clear()
{
  TsaLockGuard<TsaMutex> lock(m_lock);
  m_records.clear();
}
