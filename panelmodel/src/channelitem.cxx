// Channel, port and interface items, and the list orderings.
#include <panelmodel/channelitem.h>
#include <panelmodel/keyitem.h>

#include <basekit/fcLogger.h>

#include <mutex>

// ---------------------------------------------------------------------------
// Orderings

namespace {

// The orderings get untyped pointers. The cast is right only if each was an FCItem pointer when it
// became untyped; the dynamic_casts that follow start from there.
const FCItem* AsItem(const void* item)
{
  return static_cast<const FCItem*>(item);
}

// Lets a key and a channel's conference entry be compared with each other by conference id. For
// any other item it returns false and leaves id as the caller set it.
bool ConferenceIdOf(const FCItem* item, uint64_t& id)
{
  if (auto* key = dynamic_cast<const CKeyItem*>(item)) {
    id = key->GetConferenceId();
    return true;
  }
  if (auto* entry = dynamic_cast<const CChannelConference*>(item)) {
    id = entry->m_confId;
    return true;
  }
  return false;
}

int CompareNames(const PString& a, const PString& b)
{
  if (a < b)
    return -1;
  if (a > b)
    return 1;
  return 0;
}

}  // namespace

// Orders by the full 64-bit conference id. The ids are compared rather than subtracted, since a
// difference cut to int could lose its value: ids 2^32 apart would come out equal.
int CompareConferenceIds(const void* first, const void* second, void*)
{
  // The zeros matter: ConferenceIdOf leaves them in place for an item without a conference id,
  // which then sorts as conference 0.
  uint64_t a = 0;
  uint64_t b = 0;
  ConferenceIdOf(AsItem(first), a);
  ConferenceIdOf(AsItem(second), b);
  if (a < b)
    return -1;
  if (a > b)
    return 1;
  return 0;
}

// Items that are not channels count as equal to everything, so a 0 from here does not prove that
// two names match.
int CompareItemNames(const void* first, const void* second, void*)
{
  auto* a = dynamic_cast<const CChannelItem*>(AsItem(first));
  auto* b = dynamic_cast<const CChannelItem*>(AsItem(second));
  if (a == nullptr || b == nullptr)
    return 0;
  return CompareNames(a->GetDisplayName(), b->GetDisplayName());
}

// Orders by display name, then by channel id. Two channels that are both called "Studio", with ids
// 4 and 9, keep a fixed order and are not taken for the same item.
int CompareChannelItems(const void* first, const void* second, void* param)
{
  int byName = CompareItemNames(first, second, param);
  if (byName != 0)
    return byName;
  // A 0 from CompareItemNames may also mean that one item is no channel, so both are tested again
  // before their ids are read.
  auto* a = dynamic_cast<const CChannelItem*>(AsItem(first));
  auto* b = dynamic_cast<const CChannelItem*>(AsItem(second));
  if (a == nullptr || b == nullptr)
    return 0;
  if (a->GetChannelID() < b->GetChannelID())
    return -1;
  if (a->GetChannelID() > b->GetChannelID())
    return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// CChannelConference

CChannelConference::CChannelConference() = default;

// The FCItem base is not given the conference id. Lists of these entries therefore depend on
// CompareConferenceIds, which reads m_confId, and not on the item id.
CChannelConference::CChannelConference(uint64_t confId, PString name, FCGlobals::permission_t permission)
    : m_confId(confId), m_name(name), m_permission(permission)
{}

CChannelConference::CChannelConference(const CChannelConference& other)
    : FCItem(other.GetId()), m_confId(other.m_confId), m_name(other.m_name), m_permission(other.m_permission)
{}

CChannelConference& CChannelConference::operator=(const CChannelConference& other)
{
  if (this != &other) {
    FCItem::operator=(other);
    m_confId = other.m_confId;
    m_name = other.m_name;
    m_permission = other.m_permission;
  }
  return *this;
}

CChannelConference::~CChannelConference() = default;

// ---------------------------------------------------------------------------
// CChannelItem

CChannelItem::CChannelItem() : m_status(1)
{
  // The ordering function has to be in place before the first insert: it is what makes two entries
  // with the same conference id count as duplicates in UpdateChannelConference. Each constructor
  // sets it up for that reason.
  m_conferences.Create(1, CompareConferenceIds);
}

// The channel id is stored twice, as the item id of the base and as m_channelId; the two have to
// stay equal.
CChannelItem::CChannelItem(uint32_t channelId, PString displayName, PString keyName, FCGlobals::permission_t permission,
                           int status, uint64_t ivpAddress, uint32_t masterId, PString masterDName, ChannelType type)
    : FCItem(channelId),
      m_channelId(channelId),
      m_displayName(displayName),
      m_keyName(keyName),
      m_permission(permission),
      m_status(status),
      m_ivpAddress(ivpAddress),
      m_type(type),
      m_masterDName(masterDName),
      m_masterId(masterId)
{
  m_conferences.Create(1, CompareConferenceIds);
}

CChannelItem::CChannelItem(uint32_t channelId, const PString& displayName, int direction, int status,
                           const PString& extraParam, ChannelType type)
    : FCItem(channelId),
      m_channelId(channelId),
      m_displayName(displayName),
      m_status(status),
      m_extraParam(extraParam),
      m_type(type),
      m_direction(direction)
{
  m_conferences.Create(1, CompareConferenceIds);
}

CChannelItem::CChannelItem(uint32_t channelId, const PString& loginName, const PString& loginPassword,
                           const PString& displayName, const PString& keyName, FCGlobals::permission_t permission,
                           int direction, int status, uint64_t ivpAddress, int portIndex, uint32_t masterId,
                           PString masterDName, const PString& extraParam, ChannelType type)
    : FCItem(channelId),
      m_channelId(channelId),
      m_displayName(displayName),
      m_keyName(keyName),
      m_permission(permission),
      m_status(status),
      m_ivpAddress(ivpAddress),
      m_extraParam(extraParam),
      m_type(type),
      m_direction(direction),
      m_loginName(loginName),
      m_loginPassword(loginPassword),
      m_portIndex(portIndex),
      m_masterDName(masterDName),
      m_masterId(masterId)
{
  m_conferences.Create(1, CompareConferenceIds);
}

// Gives this channel its own copies of the source's entries, so neither list refers to objects of
// the other. The source is not const because its lock is taken and its list is walked.
void CChannelItem::CopyConferencesFrom(CChannelItem& other)
{
  // Both locks, the source's first; a channel never copies from itself.
  FCMutexLock theirs(other.m_conferenceLock);
  FCMutexLock mine(m_conferenceLock);
  // Starts the list over before the copy, so that after an assignment the channel holds the
  // source's conferences and not a mix of both.
  m_conferences.Create(1, CompareConferenceIds);
  for (FCItem* item = other.m_conferences.FindFirstItem(); item != nullptr; item = other.m_conferences.FindNextItem()) {
    if (auto* entry = dynamic_cast<CChannelConference*>(item))
      m_conferences.Insert(new CChannelConference(*entry));
  }
}

CChannelItem::CChannelItem(const CChannelItem& other)
    : FCItem(other.m_channelId),
      m_channelId(other.m_channelId),
      m_displayName(other.m_displayName),
      m_keyName(other.m_keyName),
      m_permission(other.m_permission),
      m_status(other.m_status),
      m_ivpAddress(other.m_ivpAddress),
      m_extraParam(other.m_extraParam),
      m_type(other.m_type),
      m_direction(other.m_direction),
      m_loginName(other.m_loginName),
      m_loginPassword(other.m_loginPassword),
      m_portIndex(other.m_portIndex),
      m_masterDName(other.m_masterDName),
      m_masterId(other.m_masterId),
      m_inputPortSelected(other.m_inputPortSelected),
      m_outputPortSelected(other.m_outputPortSelected),
      m_nbrInput(other.m_nbrInput),
      m_nbrOutput(other.m_nbrOutput)
{
  // The conferences come last and by a call of their own, because they have to be read under the
  // source's lock. The const_cast is needed for that lock and for the walk through the list.
  CopyConferencesFrom(const_cast<CChannelItem&>(other));
}

CChannelItem& CChannelItem::operator=(const CChannelItem& other)
{
  // Needed for more than speed: on itself, CopyConferencesFrom would take the same lock twice and
  // start over the very list it is about to read.
  if (this == &other)
    return *this;
  FCItem::operator=(other);
  m_channelId = other.m_channelId;
  m_displayName = other.m_displayName;
  m_keyName = other.m_keyName;
  m_permission = other.m_permission;
  m_status = other.m_status;
  m_ivpAddress = other.m_ivpAddress;
  m_extraParam = other.m_extraParam;
  m_type = other.m_type;
  m_direction = other.m_direction;
  m_loginName = other.m_loginName;
  m_loginPassword = other.m_loginPassword;
  m_portIndex = other.m_portIndex;
  m_masterDName = other.m_masterDName;
  m_masterId = other.m_masterId;
  m_inputPortSelected = other.m_inputPortSelected;
  m_outputPortSelected = other.m_outputPortSelected;
  m_nbrInput = other.m_nbrInput;
  m_nbrOutput = other.m_nbrOutput;
  CopyConferencesFrom(const_cast<CChannelItem&>(other));
  return *this;
}

CChannelItem::~CChannelItem() = default;

// A non-zero add enters the conference, 0 removes it. The lock is held from the lookup to the
// change, so two updates of one channel cannot interleave.
void CChannelItem::UpdateChannelConference(int add, uint64_t confId, PString name, FCGlobals::permission_t permission)
{
  FCLOG(8,
        "[UIAPI][CH_ITEM] UpdateChannelConference: displayName:" << name << ",confId:" << confId
                                                                 << ",permissions:" << static_cast<int>(permission));
  FCMutexLock guard(m_conferenceLock);
  if (add != 0) {
    FCLOG(8, "[UIAPI][CH_ITEM]Inserting Conf in Channel Conf List");
    auto* entry = new CChannelConference(confId, name, permission);
    // Insert returns non-null when it refuses the entry because the conference id is already
    // listed; the new object then still belongs to this method. Adding conference 7 again thus
    // changes neither its name nor its permission: it has to be removed first.
    if (m_conferences.Insert(entry) != nullptr)
      delete entry;  // the first entry stays
  } else {
    // A stand-alone entry to search with. CompareConferenceIds looks at the conference id alone,
    // so the empty name and the permission have no influence on what is found. An id that is not
    // listed changes nothing.
    CChannelConference probe(confId, PString(), permission);
    if (FCItem* found = m_conferences.Find(&probe))
      m_conferences.Delete(found, 0);
  }
}

// Starts a walk through the conferences that GetNextConference carries on. It returns a copy made
// under the lock, so the caller never holds a pointer into the list.
CChannelConference CChannelItem::GetFirstConference()
{
  FCMutexLock guard(m_conferenceLock);
  // The dynamic_cast passes a null pointer on as null, so this one test covers the empty list too;
  // the caller then gets a default entry.
  if (auto* entry = dynamic_cast<CChannelConference*>(m_conferences.FindFirstItem()))
    return *entry;
  FCLOG(4, "[UIAPI][CH_ITEM] First Item NULL, not Available Channels...");
  return CChannelConference();
}

// Goes on from the position the list itself keeps, so GetFirstConference has to come first. The
// lock covers one call and not the walk: UpdateChannelConference can change the list between two
// calls. The end shows as a default entry.
CChannelConference CChannelItem::GetNextConference()
{
  FCMutexLock guard(m_conferenceLock);
  if (auto* entry = dynamic_cast<CChannelConference*>(m_conferences.FindNextItem()))
    return *entry;
  FCLOG(4, "[UIAPI][CH_ITEM] Next Item NULL, not Available Conference...");
  return CChannelConference();
}

// ---------------------------------------------------------------------------
// CPortConfigurationItem and CInterfaceInfo

CPortConfigurationItem::CPortConfigurationItem() = default;

// The item id is the port key, not the channel id, so a lookup by item id needs the port key.
CPortConfigurationItem::CPortConfigurationItem(uint32_t portKey, uint32_t channelId, PString loginName,
                                               PString password, int autoConnect, ICPort_Status status)
    : FCItem(portKey),
      m_portKey(portKey),
      m_channelId(channelId),
      m_loginName(loginName),
      m_password(password),
      m_autoConnect(autoConnect),
      m_status(status)
{}

CPortConfigurationItem::~CPortConfigurationItem() = default;

CInterfaceInfo::CInterfaceInfo() = default;

// The interface index also serves as the item id.
CInterfaceInfo::CInterfaceInfo(uint32_t index, int valid, PString hostApi, PString label, int inputs, int outputs)
    : FCItem(index),
      m_interfaceIdx(index),
      m_valid(valid),
      m_hostApiName(hostApi),
      m_deviceLabel(label),
      m_nbrInputs(inputs),
      m_nbrOutputs(outputs)
{}

CInterfaceInfo::~CInterfaceInfo() = default;
