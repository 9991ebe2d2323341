// Key and participant items.
#include <panelmodel/keyitem.h>

#include <basekit/fcLogger.h>

#include <mutex>

// Keeps, for each key, who takes part in its conference and who is still only invited. CKeyItem
// holds two lists, one for participants and one for pending invitations, each with its own lock
// and both searched by contact id. AddParticipant picks the list by the status it is given, and
// GetStatusOfParticipant looks in both. The lists belong to the one key object: copying or
// assigning a key does not carry them over, and setting its value to 0 empties them.
const char* GetConferenceStatusStr(int status)
{
  switch (status) {
    case CON_STATUS_IDLE:
      return "CON_STATUS_IDLE";
    case CON_STATUS_MONITOR:
      return "CON_STATUS_MONITOR";
    case CON_STATUS_TALKLISTEN:
      return "CON_STATUS_TALKLISTEN";
    case CON_STATUS_TALK:
      return "CON_STATUS_TALK";
    case CON_STATUS_UNKNOWN:
      return "CON_STATUS_UNKNOWN";
    case CON_STATUS_INVITING:
      return "CON_STATUS_INVITING";
    case CON_STATUS_INVITE_ACCEPTED:
      return "CON_STATUS_INVITE_ACCEPTED";
    case CON_STATUS_INVITE_CANCELED:
      return "CON_STATUS_INVITE_CANCELED";
    default:
      // Without the prefix, so that in a log a number with no case here can be told from a real
      // CON_STATUS_UNKNOWN.
      return "UNKNOWN";
  }
}

// ---------------------------------------------------------------------------
// CParticipantItem

CParticipantItem::CParticipantItem(ConfParticipantType type, uint32_t contactId, ConferenceStatus status,
                                   const PString& name)
    : FCItem(contactId), m_contactId(contactId), m_status(status), m_type(type), m_name(name)
{}

// The base gets the contact id as its item id, which is what CKeyItem's lists look a participant
// up by.
CParticipantItem::CParticipantItem(const CParticipantItem& other)
    : FCItem(other.m_contactId),
      m_contactId(other.m_contactId),
      m_status(other.m_status),
      m_type(other.m_type),
      m_name(other.m_name)
{}

CParticipantItem& CParticipantItem::operator=(const CParticipantItem& other)
{
  if (this != &other) {
    FCItem::operator=(other);
    m_contactId = other.m_contactId;
    m_status = other.m_status;
    m_type = other.m_type;
    m_name = other.m_name;
  }
  return *this;
}

CParticipantItem::~CParticipantItem() = default;

// ---------------------------------------------------------------------------
// CKeyItem

void CKeyItem::CreateLists()
{
  // No ordering function is given, unlike for a channel's conferences: these lists are searched by
  // item id, which is the contact id.
  m_participants.Create(1, nullptr);
  m_pending.Create(1, nullptr);
}

// Packs the key's place into one number: region from bit 24, page from bit 16, key below. Region
// 1, page 2, key 3 give 0x01020003. Nothing is masked, so the page has to stay within 0..255 and
// the key within 0..65535, or they run into the part above. The item id is the key number, not
// this value.
CKeyItem::CKeyItem(int keyNumber, int region, int page, int key)
    : FCItem(static_cast<uint32_t>(keyNumber)),
      m_fullKey((static_cast<uint32_t>(region) << 24) | (static_cast<uint32_t>(page) << 16) |
                static_cast<uint32_t>(key))
{
  CreateLists();
}

// The item id keeps only the low 32 bits of the conference id: 0x100000005 gives item id 5. The
// whole id is in m_confId, which is what CompareConferenceIds goes by.
CKeyItem::CKeyItem(uint64_t confId) : FCItem(static_cast<uint32_t>(confId)), m_confId(confId)
{
  CreateLists();
}

// Takes the place already packed, in the layout the constructor with region, page and key builds.
CKeyItem::CKeyItem(int keyNumber, int fullKey)
    : FCItem(static_cast<uint32_t>(keyNumber)), m_fullKey(static_cast<uint32_t>(fullKey))
{
  FCLOG(16, "[UIAPI][KITEM]CKeyItem(int,int): Create participant list");
  CreateLists();
}

CKeyItem::CKeyItem(const CKeyItem& other)
    : FCItem(other.GetId()),
      m_confId(other.m_confId),
      m_fullKey(other.m_fullKey),
      m_value(other.m_value),
      m_permissions(other.m_permissions),
      m_text(other.m_text),
      m_shortLabel(other.m_shortLabel),
      m_volume(other.m_volume),
      m_flashing(other.m_flashing),
      m_ifb(other.m_ifb)
{
  // The copy starts with empty lists, so GetStatusOfParticipant gives CON_STATUS_IDLE on it for
  // every contact until AddParticipant has filled them.
  CreateLists();
}

CKeyItem& CKeyItem::operator=(const CKeyItem& other)
{
  // Without this test, assigning a key to itself would empty its own lists below.
  if (this == &other)
    return *this;
  FCItem::operator=(other);
  m_confId = other.m_confId;
  m_fullKey = other.m_fullKey;
  m_value = other.m_value;
  m_permissions = other.m_permissions;
  m_text = other.m_text;
  m_shortLabel = other.m_shortLabel;
  m_volume = other.m_volume;
  m_flashing = other.m_flashing;
  m_ifb = other.m_ifb;
  {
    // Each list is started over in a block of its own, so the two locks are not held together and
    // need no order between them.
    FCMutexLock guard(m_participantLock);
    m_participants.Create(1, nullptr);
  }
  {
    FCMutexLock guard(m_pendingLock);
    m_pending.Create(1, nullptr);
  }
  return *this;
}

CKeyItem::~CKeyItem() = default;

// A value of 0 also forgets everyone in the conference and every open invitation; any other value
// leaves both lists as they are.
void CKeyItem::SetValue(int value)
{
  m_value = value;
  if (value != 0)
    return;
  {
    FCMutexLock guard(m_participantLock);
    m_participants.Create(1, nullptr);
  }
  {
    FCMutexLock guard(m_pendingLock);
    m_pending.Create(1, nullptr);
  }
}

// Participants come before invitations, so a contact found in both lists is reported with its
// state in the conference. One found in neither is idle, which fits AddParticipant removing a
// participant that turns idle.
ConferenceStatus CKeyItem::GetStatusOfParticipant(uint32_t contactId)
{
  if (auto* p = dynamic_cast<CParticipantItem*>(m_participants.Find(contactId)))
    return p->GetConfStatus();
  if (auto* p = dynamic_cast<CParticipantItem*>(m_pending.Find(contactId)))
    return p->GetConfStatus();
  return CON_STATUS_IDLE;
}

// The three invitation statuses go to the pending list, all others to the participants. An
// accepted invitation is only taken off the pending list; the contact becomes a participant when a
// later call brings its monitor or talk status.
int CKeyItem::AddParticipant(ConfParticipantType type, uint64_t participantId, ConferenceStatus status, PString name,
                             int seq, int total)
{
  // Both lists are searched by a 32-bit item id, so the upper half of the participant id plays no
  // part in the lookup.
  const uint32_t contactId = static_cast<uint32_t>(participantId);
  FCLOG(8,
        "[UIAPI][KITEM] AddParticipant( " << participantId << "name:" << name << ", seq:" << seq << ", total:" << total
                                          << " )");
  if (status == CON_STATUS_INVITING || status == CON_STATUS_INVITE_ACCEPTED || status == CON_STATUS_INVITE_CANCELED) {
    FCLOG(8, "AddParticipant: Status=Inviting,Accepted or Cancelled");
    FCMutexLock guard(m_pendingLock);
    auto* found = dynamic_cast<CParticipantItem*>(m_pending.Find(contactId));
    // A repeated invitation keeps its one entry; accepted or cancelled ends it. If there is no
    // entry, only CON_STATUS_INVITING creates one.
    if (found != nullptr) {
      if (status == CON_STATUS_INVITING) {
        found->SetStatusOnConf(CON_STATUS_INVITING);
      } else {
        FCLOG(8, "[UIAPI][KITEM] Removing a participant from the list of pending invitations");
        m_pending.Delete(found, 0);
      }
    } else if (status == CON_STATUS_INVITING) {
      FCLOG(8, "[UIAPI][KITEM] InsertingParticipant to the Pending list with contactId=" << participantId);
      m_pending.Insert(new CParticipantItem(type, contactId, CON_STATUS_INVITING, name));
    } else {
      FCLOG(2,
            "[UIAPI][KITEM] ERROR: Can't find any Participant to update in the Conference with id:" << participantId);
    }
  } else {
    FCLOG(8, "[UIAPI][KITEM] Add/UpdateParticipant(): Status:" << static_cast<int>(status));
    FCMutexLock guard(m_participantLock);
    // The first part of a full participant list replaces what was known: of three parts, seq 1
    // clears the list and adds its contact, 2 and 3 add theirs. Part 1 therefore has to arrive
    // first. Pending invitations are not touched.
    if (seq == 1 && type == CONF_PARTICIPANT_LIST) {
      FCLOG(4, "[UIAPI][KITEM] seq=1, Recreating Participant list");
      m_participants.Create(1, nullptr);
    }
    auto* found = dynamic_cast<CParticipantItem*>(m_participants.Find(contactId));
    // A contact not yet listed is inserted whatever its status, so that found is set for the
    // switch below. With CON_STATUS_IDLE it is added and at once removed again.
    if (found == nullptr) {
      FCLOG(8,
            "[UIAPI][KITEM] Adding participant(" << participantId << ")"
                                                 << "ParticipantName:" << name);
      found = new CParticipantItem(type, contactId, status, name);
      m_participants.Insert(found);
    }
    switch (status) {
      case CON_STATUS_IDLE:
        FCLOG(8, "[UIAPI][KITEM] Receive CON_STATUS_IDLE for contactId:" << participantId);
        m_participants.Delete(found, 0);
        break;
      case CON_STATUS_MONITOR:
      case CON_STATUS_TALKLISTEN:
      case CON_STATUS_TALK:
        FCLOG(8, "Updating Status(" << static_cast<int>(status) << ") of participant(" << participantId << ")");
        found->SetStatusOnConf(status);
        break;
      // The status is not applied: a participant already listed keeps the one it had.
      default:
        FCLOG(4,
              "[UIAPI][KITEM] WARNING: Unknown Status (Talk, listen,...) on conference while updating participant:"
                  << participantId);
        break;
    }
  }
  // Invitations count as well: two participants and one pending invitation give 3.
  return static_cast<int>(m_participants.GetSize() + m_pending.GetSize());
}

// ---------------------------------------------------------------------------
// CKey and CDataField

CKey::CKey(int, int, int)
{
  m_fields.Create(1, nullptr);
}
CKey::~CKey() = default;

CDataField::CDataField(int) {}
CDataField::~CDataField() = default;
