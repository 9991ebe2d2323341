// CUIApi: conference participants, invitations, contacts and groups.
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <mutex>

namespace {

// Permission given to a private conference that ReceiveConfParticipant has to create itself,
// because a participant record carries no permission of its own.
const FCGlobals::permission_t kTalkListen = static_cast<FCGlobals::permission_t>(2);

bool IsTalking(int status)
{
  return status == CON_STATUS_TALKLISTEN || status == CON_STATUS_TALK;
}

// Searches with a temporary key that holds just the conference id. The result is null when the id
// is absent or the item found is not a CKeyItem. It points into the list, so callers hold that
// list's mutex for the lookup and for as long as they use the key.
CKeyItem* FindKey(FCSearchList& list, uint64_t confId)
{
  CKeyItem probe(confId);
  return dynamic_cast<CKeyItem*>(list.Find(&probe));
}

// Same contract as FindKey, but the list is searched by the numeric id directly. Callers hold
// m_hContacts while they use the result.
CContactItem* FindContact(FCSearchList& list, uint32_t contactId)
{
  return dynamic_cast<CContactItem*>(list.Find(contactId));
}

}  // namespace

// ---------------------------------------------------------------------------
// Participants

void CUIApi::ReceiveConfParticipant(ConfParticipantType type, uint64_t confId, uint64_t participantId,
                                    ConferenceStatus status, PString name, int seq, int total)
{
  // One record passes through several stages: GUI notices for the user's own two IC conferences,
  // then the public list, then the private list if the public one had no match, then a follow-up
  // and the IFB check. The IC stage does not return early, so a record for those conferences still
  // updates a participant list.
  FCLOG(8, "[UIAPI] ReceiveConfParticipant()");
  const uint64_t self = m_userId.load();
  const bool fromSelf = participantId == self;
  const uint64_t icListen = GetICListenConfId(0);
  const uint64_t icTalk = GetICTalkConfId(0);
  // Other people talk into the listen-only conference, so a remote talker is the one case reported
  // to the GUI here. The talk-only conference below mirrors this: there a remote listener is
  // reported. The remaining combinations are just logged.
  if (confId == icListen) {
    if (status == CON_STATUS_MONITOR && fromSelf) {
      FCLOG(8,
            "[UIAPI] ReceiveConfParticipant(): Received ownself as listener on my IC LISTEN-ONLY Conference -- "
            "nothing to do");
    } else if (status == CON_STATUS_MONITOR) {
      FCLOG(2,
            "[UIAPI] ReceiveConfParticipant(): WARNING: Attempting to add Contact("
                << participantId << ") as listener to my IC LISTEN-ONLY Conferece -- Operation "
                << "not allowed!");
    } else if (IsTalking(status) && fromSelf) {
      FCLOG(8,
            "[UIAPI] ReceiveConfParticipant(): Attempting to add ownself as a talker on my IC LISTEN-ONLY "
            "Conference -- Operation not allowed!");
    } else if (IsTalking(status)) {
      FCLOG(8,
            "[UIAPI] ReceiveConfParticipant(): Adding Contact(" << participantId << ") as a "
                                                                << "talker on my IC LISTEN-ONLY Conference...");
      if (GuiCall gui{*this})
        gui->OnContactTalking(participantId);
    }
  } else if (confId == icTalk) {
    if (status == CON_STATUS_MONITOR && fromSelf) {
      FCLOG(2,
            "[UIAPI] ERROR: ReceiveConfParticipant(): Received ownself as listener on my IC TALK-ONLY Conference "
            "-- Operation not allowed!");
    } else if (status == CON_STATUS_MONITOR) {
      FCLOG(8,
            "[UIAPI]ReceiveConfParticipant(): Adding Contact(" << participantId << ") as a "
                                                               << "listener on my IC TALK-ONLY Conference...");
      if (GuiCall gui{*this})
        gui->OnContactListening(participantId);
    } else if (IsTalking(status) && fromSelf) {
      FCLOG(8,
            "[UIAPI] ReceiveConfParticipant(): Attempting to add ownself as a talker on my IC TALK-ONLY "
            "Conference -- nothing to do");
    } else if (IsTalking(status)) {
      FCLOG(2,
            "[UIAPI] ReceiveConfParticipant(): WARNING: Attempting to add Contact("
                << participantId << ") as talker to my IC TALK-ONLY Conferece -- "
                << "Operation is not allowed!");
    }
  }

  // Carries the outcome out of the locked block, so that m_hAllKeys is released before
  // m_hPrivateConfs is taken and the two are not held together here.
  bool isPublic = false;
  {
    FCMutexLock guard(m_hAllKeys);
    if (CKeyItem* key = FindKey(m_lPublicConfs, confId)) {
      isPublic = true;
      FCLOG(8, "[UIAPI]  pItem->Add or Update Participant (PUBLIC), contactId=" << participantId);
      key->AddParticipant(type, participantId, status, name, seq, total);
      // Records of a batch are numbered up to total, and the widget is refreshed once, on the
      // last. With total 3, records 1 and 2 just add their participant and record 3 also triggers
      // the refresh.
      if (seq == total)
        UpdateWidget(key);
    } else {
      FCLOG(8, "[UIAPI] ReceiveConfParticipant(): Conf(" << confId << ") not PUBLIC -- lookin in Private Confs...");
    }
  }
  if (!isPublic) {
    // Stays at -1 unless a known private conference gets a record with total 0. The count is saved
    // here so that the follow-up runs after m_hPrivateConfs has been released.
    int parties = -1;  // set when a single-change record needs the follow-up below
    {
      FCMutexLock guard(m_hPrivateConfs);
      CKeyItem* key = FindKey(m_lPrivateConfs, confId);
      if (key == nullptr) {
        FCLOG(8,
              "[UIAPI] ReceiveConfParticipant() for a new Conference ("
                  << confId << ", probably Inviting to private Call, Participant Status: " << static_cast<int>(status));
        // A participant can arrive before its conference is known, so a private entry with empty
        // texts is created for it. If CreateKey returns null, the record is dropped from the
        // lists. The participant is added before the key is inserted, so the list does not hold
        // this key without its first participant. No widget refresh is sent on this path.
        CKeyItem* created = CreateKey(confId, PString(), PString(), kTalkListen, CONF_MODE_PRIVATE, 0);
        if (created != nullptr) {
          created->AddParticipant(type, participantId, status, name, seq, total);
          InsertKey(m_lPrivateConfs, created);
        }
      } else if (total == 1) {
        FCLOG(8, "[UIAPI] ReceiveConfParticipant(): Found conf -- adding participant(" << participantId << ")");
        FCLOG(8, "[UIAPI]  -------------[ Total == 1 ]------------------");
        key->AddParticipant(type, participantId, status, name, seq, total);
        // The key is used only while the list lock keeps it alive.
        if (seq == 1)
          UpdateWidget(key);
      } else {
        FCLOG(8, "[UIAPI] ReceiveConfParticipant(): Found conf -- adding participant(" << participantId << ")");
        const int n = key->AddParticipant(type, participantId, status, name, seq, total);
        // This also matches a record with seq 0 and total 0, so a single change outside a numbered
        // batch refreshes the widget too.
        if (seq == total) {
          if (key->GetValue() == CON_STATUS_IDLE) {
            FCLOG(2, "[UIAPI] WARNING: ReceiveConfParticipant on a Conf Idle, not sending 'UpdateWidget Event'");
          } else {
            UpdateWidget(key);
          }
        }
        FCLOG(8, "[UIAPI]  nAllParticipants=" << n);
        FCLOG(8, "[UIAPI]  Total=" << total);
        // Total 0 marks a single change rather than part of a full listing. Only then is the count
        // from AddParticipant acted on; in the middle of a batch it would still be incomplete and
        // could look like a call with one party left.
        if (total == 0)
          parties = n;
      }
    }
    if (parties >= 0) {
      // The order of these tests matters: the user's own IC conferences must be ruled out before
      // the one-party test, or a count of 1 would make the user leave them. For the talk
      // conference the count is passed on less one, so 3 parties are reported as 2.
      if (confId == icTalk) {
        FCLOG(8, "[UIAPI] Listener detected on Private Talk Conf, notifying user");
        ReceiveIvrListener(parties - 1);
      } else if (confId == icListen) {
        // Others talk into it: nothing more to do.
      } else if (parties == 1) {
        FCLOG(8, "[UIAPI] Only one participant left on the call: leaving the conference");
        // With one party left the call is ended by setting the conference to idle. A count of 2 or
        // more leaves it alone.
        OnSetConfUpdate(OnGetLastLoginName(), confId, CON_STATUS_IDLE);
      }
    }
  }
  // Runs for each record, whichever branch handled it, and after both list locks have been
  // released.
  CheckIFB();
  FCLOG(16, "[UIAPI] ReceiveConfParticipant(): --end");
}

// This overload, told apart by its token, passes the record to the GUI and leaves the conference
// lists alone. As in the other GuiCall blocks, the call is skipped when the GuiCall object tests
// false.
void CUIApi::ReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId,
                                    uint64_t participantId, ConferenceStatus status, PString name, int seq, int total)
{
  if (GuiCall gui{*this})
    gui->OnReceiveConfParticipant(token, type, confId, participantId, status, name, seq, total);
}

// Either accepts an initiating invite on the user's behalf or hands it to the GUI unchanged. Both
// paths give the GUI one notice, and the command value tells it which of the two happened.
void CUIApi::ReceiveInvite(PString const& token, int command, PString caller, uint64_t confId, uint64_t callerAddress,
                           int a, int b)
{
  FCLOG(8,
        "[UIAPI] ReceiveInvite( callToken:'" << token << "', cmd:" << command << ", caller:'" << caller
                                             << "', conf:" << confId << " )");
  if (command == INVITE_INITIATE) {
    FCLOG(8, "[UIAPI] ReceiveInvite(INVITE_INITIATE)");
    FCMutexLock guard(m_hContacts);
    // FindFirstItem and FindNextItem take no position argument, so the list itself remembers where
    // the walk is. The mutex must therefore cover the whole loop, and a second walk of the same
    // list inside it would disturb this one. The other list walks here follow the same rule.
    for (FCItem* item = m_lContacts.FindFirstItem(); item != nullptr; item = m_lContacts.FindNextItem()) {
      auto* contact = dynamic_cast<CContactItem*>(item);
      // The caller is recognised by address, not by name. Automatic acceptance sits behind this
      // match, so a caller whose address is not in the contact list is passed to the GUI even
      // under AUTOANSWER_ALL.
      if (contact == nullptr || contact->GetContactAddress() != callerAddress)
        continue;
      const int mode = static_cast<int>(OnGetAutoAnswerMode());
      // Three separate conditions lead to acceptance: selected mode with this contact marked for
      // it, the mode that answers everyone, or an IC mode of 1. The per-contact lookup is made
      // only in selected mode, because the && stops before it otherwise.
      const bool accept = (mode == AUTOANSWER_SELECTED && OnIsAutoAnswerContact(contact->GetContactID()) != 0) ||
          mode == AUTOANSWER_ALL || OnGetICMode(PString()) == 1;
      if (accept) {
        // The acceptance goes out first, then the user's own status in the conference becomes talk
        // and listen, and last the GUI is told. It gets INVITE_AUTO_ACCEPTED in place of the
        // original command, so it can tell that the invite is already answered. The return keeps
        // the general notice below from reporting the invite a second time.
        OnSendInvite(token, INVITE_ACCEPT, confId, callerAddress, contact->GetContactID(), CON_STATUS_TALKLISTEN);
        OnSetConfUpdate(token, confId, CON_STATUS_TALKLISTEN);
        if (GuiCall gui{*this})
          gui->OnReceiveInvite(token, INVITE_AUTO_ACCEPTED, caller, confId, callerAddress, a, b);
        return;
      }
      // The first contact with a matching address decides. If it does not qualify, the search ends
      // and the invite goes to the GUI with its original command.
      break;
    }
  }
  if (GuiCall gui{*this})
    gui->OnReceiveInvite(token, command, caller, confId, callerAddress, a, b);
}

// Looks in the public list first and then in the private one; the first list that holds the
// conference gives the answer. CON_STATUS_IDLE is also returned for a conference in neither list,
// so idle alone does not show that the conference is known.
ConferenceStatus CUIApi::GetStatusOfParticipant(uint64_t confId, uint32_t contactId)
{
  FCLOG(8, "[UIAPI] GetStatusOfParticipant: contactId" << contactId << ",confId:" << confId);
  // Id 0 stands for the user. The stored user id is 64 bits wide and is cut to its low 32 bits to
  // match the type of contact ids.
  if (contactId == 0)
    contactId = static_cast<uint32_t>(m_userId.load());
  {
    FCMutexLock guard(m_hAllKeys);
    if (CKeyItem* key = FindKey(m_lPublicConfs, confId))
      return key->GetStatusOfParticipant(contactId);
  }
  {
    FCMutexLock guard(m_hPrivateConfs);
    if (CKeyItem* key = FindKey(m_lPrivateConfs, confId)) {
      FCLOG(16, "[UIAPI] It is a privateConf");
      return key->GetStatusOfParticipant(contactId);
    }
  }
  FCLOG(2,
        "[UIAPI] GetStatusOfParticipant(): WARNING: User is not connected to the conference -- yet tring to get "
        "the participants.");
  return CON_STATUS_IDLE;
}

// Returns a heap copy that the caller owns and must delete, or null if the conference or the
// participant is not found. Unlike GetStatusOfParticipant, it does not replace a contact id of 0
// with the user's own id.
CParticipantItem* CUIApi::GetParticipantData(uint64_t confId, uint32_t contactId)
{
  // The copy is made while both the conference list and the participants are locked, so the caller
  // can keep using it after the original changes or goes away.
  auto copyFrom = [contactId](CKeyItem* key) -> CParticipantItem* {
    CParticipantItem* copy = nullptr;
    key->LockParticipants();
    for (FCItem* item = key->GetFirstParticipant(); item != nullptr; item = key->GetNextParticipant()) {
      auto* participant = dynamic_cast<CParticipantItem*>(item);
      if (participant != nullptr && participant->GetContactId() == contactId) {
        copy = new CParticipantItem(*participant);
        // Leaves the loop instead of returning, so that UnlockParticipants still runs. A return
        // here would leave the participants locked.
        break;
      }
    }
    key->UnlockParticipants();
    return copy;
  };
  {
    FCMutexLock guard(m_hAllKeys);
    // Once the conference is found here its answer is final: a participant missing from it gives
    // null without a look at the private list.
    if (CKeyItem* key = FindKey(m_lPublicConfs, confId))
      return copyFrom(key);
  }
  {
    FCMutexLock guard(m_hPrivateConfs);
    if (CKeyItem* key = FindKey(m_lPrivateConfs, confId)) {
      FCLOG(16, "[UIAPI] It is a privateConf");
      return copyFrom(key);
    }
  }
  FCLOG(2,
        "[UIAPI] GetParticipantData(): WARNING: User is not connected to the conference -- yet tring to get the "
        "participants.");
  return nullptr;
}

// Finds a conference and hands it back with its list mutex still held, chosen by mode. A null
// result means that nothing is locked, either because the mode is neither public nor private or
// because the id was not found. A caller that gets a key owes the matching unlock; one that gets
// null must not unlock.
CKeyItem* CUIApi::LockConfKey(const char* function, PString const& caller, uint64_t confId, PrivacyMode mode,
                              int notFoundLevel, const char* listName) TSA_NO_ANALYSIS
{
  FCMutex* lock = mode == CONF_MODE_PUBLIC ? &m_hAllKeys : mode == CONF_MODE_PRIVATE ? &m_hPrivateConfs : nullptr;
  if (lock == nullptr) {
    FCLOG(8, "[UIAPI]" << function << "(UNKNOWN): returning NULL (nothing is locked)");
    return nullptr;
  }
  const char* modeName = mode == CONF_MODE_PUBLIC ? "(CONF_MODE_PUBLIC)" : "(CONF_MODE_PRIVATE)";
  lock->Lock();
  CKeyItem* key = FindKey(mode == CONF_MODE_PUBLIC ? m_lPublicConfs : m_lPrivateConfs, confId);
  if (key == nullptr) {
    // Unlocking before the null return is what lets callers treat null as nothing held. Without it
    // the next attempt to lock this list could block for good.
    lock->Unlock();
    FCLOG(notFoundLevel,
          "[UIAPI]" << function << modeName << ": Returning NULL ("
                    << (mode == CONF_MODE_PUBLIC ? "m_hAllKeys" : "m_hPrivateConfs") << " is unlocked)");
    return nullptr;
  }
  FCLOG(8,
        "[UIAPI]" << function << modeName << ": CONF FOUND -- Returning locked " << listName << " list (" << caller
                  << ")");
  return key;
}

// The list returned is the live one, not a copy. It is protected by the mutex of the conference
// list, which stays held until the caller passes the same mode to UnlockConfList, so the pointer
// must not be used after that.
FCSearchList* CUIApi::GetParticipantListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode)
{
  CKeyItem* key = LockConfKey("GetParticipantListWithLock", caller, confId, mode, 8, "Participants");
  return key != nullptr ? key->GetParticipants() : nullptr;
}

// Follows the same locking contract as GetParticipantListWithLock, for the participants that are
// still pending.
FCSearchList* CUIApi::GetParticipantPendingListWithLock(PString const& caller, uint64_t confId, PrivacyMode mode)
{
  CKeyItem* key = LockConfKey("GetParticipantPendingListWithLock", caller, confId, mode, 16, "ParticipantsPending");
  return key != nullptr ? key->GetParticipantsPending() : nullptr;
}

// Releases what LockConfKey left locked. The mode must be the one used to lock, since it selects
// the mutex. Any other mode unlocks nothing, just as LockConfKey locks nothing for it.
void CUIApi::UnlockConfList(PString const&, PrivacyMode mode) TSA_NO_ANALYSIS
{
  if (mode == CONF_MODE_PUBLIC) {
    FCLOG(16, "UnlockConfList( CONF_MODE_PUBLIC )");
    m_hAllKeys.Unlock();
  } else if (mode == CONF_MODE_PRIVATE) {
    FCLOG(16, "UnlockConfList( CONF_MODE_PRIVATE )");
    m_hPrivateConfs.Unlock();
  } else {
    FCLOG(8, "UnlockConfList( " << static_cast<int>(mode) << " ): ERROR!");
  }
}

void CUIApi::LeaveICConf()
{
  // Sets other people's IC conferences in the private list to idle, and leaves the user's own two
  // and ordinary private calls untouched.
  FCLOG(8, "[UIAPI] LeaveICConf");
  const uint64_t ownTalk = GetICTalkConfId(0);
  const uint64_t ownListen = GetICListenConfId(0);
  FCMutexLock guard(m_hPrivateConfs);
  for (FCItem* item = m_lPrivateConfs.FindFirstItem(); item != nullptr; item = m_lPrivateConfs.FindNextItem()) {
    auto* key = dynamic_cast<CKeyItem*>(item);
    if (key == nullptr)
      continue;
    const uint64_t id = key->GetConferenceId();
    // Ids below 2^32 are skipped before the low byte is looked at, so a plain id of 2 is not taken
    // for an IC conference. The ull suffix makes the shift 64 bits wide; shifting a 32-bit int by
    // 32 would be undefined.
    if (id == ownTalk || id == ownListen || id < (1ull << 32))
      continue;
    // The low byte tells the kinds apart. For example, 0x500000001 passes the size test and has
    // low byte 1, so it is left as a listening conference; 0x500000002 is left as a talking one;
    // 0x500000003 falls to the default and stays joined.
    switch (id & 0xFF) {
      case 1:
        FCLOG(16, "[UIAPI]LeaveICConf, Listening(" << id << ") -- not displayed in the 'My Calls' window");
        OnSetConfUpdate(OnGetLastLoginName(), id, CON_STATUS_IDLE);
        break;
      case 2:
        FCLOG(16, "[UIAPI]LeaveICConf, Talking(" << id << ") -- not displayed in the 'My Calls' window");
        OnSetConfUpdate(OnGetLastLoginName(), id, CON_STATUS_IDLE);
        break;
      default:
        FCLOG(16,
              "[UIAPI]LeaveICConf(): Joining/Leaving contact's private conference -- display in the 'My Calls' "
              "window");
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Contact groups

void CUIApi::ReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a, int b)
{
  {
    // The group list is changed inside this block, and the lock is released before the GUI is
    // called. The GUI is told about each record, including those ignored here.
    FCMutexLock guard(m_hContactGroups);
    auto* group = dynamic_cast<CContactGroupItem*>(m_lContactGroups.Find(groupId));
    if (group != nullptr) {
      FCLOG(8, "[UIAPI] Group " << name << "(" << groupId << ") is already in the list");
      switch (modifType) {
        case MODIF_DELETE:
          FCLOG(4, "[UIAPI] Contact Delete request, for cGroupName: " << name << "(Id:" << groupId << ")");
          m_lContactGroups.Delete(group, 0);
          break;
        case MODIF_MODIFY:
          FCLOG(4,
                "[UIAPI] Contact Modify request, for CGroupName: " << name << "(Id:" << groupId << "), updating data");
          group->SetCGName(name);
          break;
        case MODIF_ADD:
          // A repeated add keeps the stored name even if the new one differs; a rename has to come
          // as MODIF_MODIFY. Contacts behave differently, as ReceiveContact treats a repeated add
          // as an update.
          FCLOG(2,
                "[UIAPI] WARNING: Add ContactGroup request, for contactGroupName: "
                    << name << "(Id:" << groupId << "), which is already in the list, IGNORING...");
          break;
        default:
          break;
      }
    } else {
      FCLOG(8, "[UIAPI] ReceiveContactGroup(): Adding group('" << name << "') with ID(" << groupId << ")");
      if (modifType == MODIF_ADD) {
        m_lContactGroups.Insert(new CContactGroupItem(groupId, name));
      } else {
        FCLOG(2,
              "[UIAPI] WARNING: Client received an Remove/Modify for a Group( "
                  << name << ") that is not in the list... IGNORING...");
      }
    }
  }
  if (GuiCall gui{*this})
    gui->OnReceiveContactGroup(token, modifType, groupId, name, a, b);
}

// Passes a count to the GUI and does not touch m_lContactGroups.
void CUIApi::ReceiveContactGroup(PString const& token, int count)
{
  if (GuiCall gui{*this})
    gui->OnReceiveContactGroup(token, count);
}

ContactGroupList CUIApi::GetContactGroupList()
{
  // Builds a separate list that callers can read without holding m_hContactGroups. It is a
  // snapshot, so groups added, renamed or removed later do not show up in it.
  FCLOG(8, "[UIAPI] GetContactGroupList");
  ContactGroupList copy(new FCSearchList());
  copy->Create(1, nullptr);
  FCMutexLock guard(m_hContactGroups);
  for (FCItem* item = m_lContactGroups.FindFirstItem(); item != nullptr; item = m_lContactGroups.FindNextItem()) {
    auto* group = dynamic_cast<CContactGroupItem*>(item);
    if (group == nullptr)
      continue;
    FCLOG(16, "[UIAPI]Found one Group:" << group->GetCGName());
    // A new item is made from the id and name rather than sharing the stored one, which
    // ReceiveContactGroup may rename or delete once the lock is released.
    copy->Insert(new CContactGroupItem(group->GetCGId(), group->GetCGName()));
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Contacts

void CUIApi::ReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId,
                            int connectionStatus, uint64_t address, PString params, int a, int b)
{
  // The parameter text goes through FCRedact for the log, while the stored contact and the GUI get
  // it unredacted.
  FCLOG(8,
        "[UIAPI] ReceiveContact( :" << modifType << ", id:" << contactId << ", cgID:" << groupId << ", params:'"
                                    << FCRedact(params.c_str()) << "' )");
  ContactParams p = ParseContactParams(params);
  // A contact with connection status 1 or 5 cannot be talking, so the flag is cleared before it is
  // stored. With status 5 and a talking value of 1, the contact is saved with 0. The GUI still
  // receives the original params text. ReceiveStatusUpdate applies the same rule.
  if (p.talking != 0 && (connectionStatus == 1 || connectionStatus == 5))
    p.talking = 0;
  {
    FCMutexLock guard(m_hContacts);
    CContactItem* contact = FindContact(m_lContacts, contactId);
    if (contact == nullptr) {
      FCLOG(8,
            "[UIAPI] ReceiveContact(): Adding contact('" << p.userName << "') with ID(" << contactId
                                                         << ") to the m_lContacts list");
      // Only an add creates a contact. A modify or delete for an unknown id changes nothing in the
      // list but is still passed to the GUI below.
      if (modifType == MODIF_ADD) {
        contact = new CContactItem(contactId, groupId, p.userName, p.displayName, p.shortDisplayName, p.talking, p.type,
                                   params);
        // The remaining fields are set before Insert, so the contact is complete when it enters
        // the list.
        contact->SetContactAddress(address);
        contact->SetConnectionStatus(connectionStatus);
        contact->SetContactICMode(p.icMode);
        contact->SetContactIFBMode(p.ifbMode);
        contact->SetEchoEnabled(p.echo);
        m_lContacts.Insert(contact);
      } else {
        FCLOG(2,
              "[UIAPI] WARNING: Client received an /Modify for a contact( "
                  << p.userName << ") that is not in the list... IGNORING...");
      }
    } else {
      FCLOG(8, "[UIAPI] Contact " << p.userName << "(" << contactId << ") is already in the list");
      // For a known contact, anything other than a delete is an update, including a repeated add.
      // This keeps one entry per id and refreshes its data. The type from the params is passed
      // only when a contact is created, and the previous connection status is not recorded here as
      // it is in ReceiveStatusUpdate.
      if (modifType == MODIF_DELETE) {
        FCLOG(4, "[UIAPI] Contact Delete request, for contactName: " << p.userName << "(Id:" << contactId << ")");
        m_lContacts.Delete(contact, 0);
      } else {
        FCLOG(4,
              "Contact Modify request, for contactName: " << p.userName << "(Id:" << contactId << "), updating data");
        contact->SetGroupID(groupId);
        contact->SetUserName(p.userName);
        contact->SetDisplayName(p.displayName);
        contact->SetShortDisplayName(p.shortDisplayName);
        contact->SetExtraParam(params);
        contact->SetContactAddress(address);
        contact->SetConnectionStatus(connectionStatus);
        contact->SetContactICMode(p.icMode);
        contact->SetTalking(p.talking);
        contact->SetContactIFBMode(p.ifbMode);
        contact->SetEchoEnabled(p.echo);
      }
    }
  }
  // Called after m_hContacts is released, so a handler that reads contacts back through the
  // getters below does not find the lock already held by this call.
  if (GuiCall gui{*this})
    gui->OnReceiveContact(token, modifType, contactId, groupId, connectionStatus, address, params, a, b);
}

// Passes a count to the GUI and leaves m_lContacts alone.
void CUIApi::ReceiveContact(PString const& token, int count)
{
  if (GuiCall gui{*this})
    gui->OnReceiveContact(token, count);
}

// Relayed as received; the contact is not added to m_lContacts here.
void CUIApi::ReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e)
{
  if (GuiCall gui{*this})
    gui->OnReceiveContactFound(token, a, b, c, d, e);
}

void CUIApi::ReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address, int talking,
                                 int a, int b)
{
  FCLOG(8, "[UIAPI] ReceiveStatusUpdate for contactId:" << contactId << "-> propagate to UI...");
  // Statuses 1 and 5 are handled alike: the talking flag is forced to 0, and the stored IFB mode
  // is reset below.
  const bool away = status == 1 || status == 5;
  if (talking != 0 && away)
    talking = 0;
  {
    FCMutexLock guard(m_hContacts);
    if (CContactItem* contact = FindContact(m_lContacts, contactId)) {
      // Must come before SetConnectionStatus, which replaces the value being saved. Going from
      // status 3 to 5 stores 3 as the previous one; in the opposite order both would be 5.
      // Repeating a status makes previous and current equal.
      contact->SetPreviousConnectionStatus(contact->GetConnectionStatus());
      contact->SetContactAddress(address);
      contact->SetConnectionStatus(status);
      contact->SetTalking(talking);
      if (away)
        contact->SetContactIFBMode(0);
    } else {
      FCLOG(2,
            "[UIAPI]WARNING: ReceiveStatusUpdate, trying to update an user not listed:"
                << contactId << ",nStatusId=" << status << "IVPAdress:" << address);
    }
  }
  // The GUI gets the corrected talking value, not the one received, and is told even when the
  // contact is not in the list.
  if (GuiCall gui{*this})
    gui->OnReceiveStatusUpdate(token, contactId, status, address, talking, a, b);
}

// Stores the mode for a listed contact and then notifies the GUI with the lock released. An
// unlisted id gives a warning, but the notice is still sent.
void CUIApi::ReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b)
{
  {
    FCMutexLock guard(m_hContacts);
    if (CContactItem* contact = FindContact(m_lContacts, contactId)) {
      contact->SetContactICMode(mode);
    } else {
      FCLOG(2,
            "[UIAPI] WARNING: CUIApi::ReceiveContactICMode, trying to update an user not listed:" << contactId
                                                                                                  << ",nMode=" << mode);
    }
  }
  if (GuiCall gui{*this})
    gui->OnReceiveContactICMode(token, contactId, mode, a, b);
}

void CUIApi::ReceiveContactIFBMode(PString const& token, uint32_t contactId, int mode, int a, int b)
{
  // These values are read under the lock and used after it is released. For an unlisted contact
  // they keep their zeros, and the GUI receives those.
  int status = 0;
  uint64_t address = 0;
  int talking = 0;
  {
    FCMutexLock guard(m_hContacts);
    if (CContactItem* contact = FindContact(m_lContacts, contactId)) {
      contact->SetContactIFBMode(mode);
      status = contact->GetConnectionStatus();
      address = contact->GetContactAddress();
      talking = contact->IsTalking();
    } else {
      FCLOG(2,
            "[UIAPI] WARNING: CUIApi::ReceiveContactIFBMode, trying to update an user not listed:"
                << contactId << ",nMode=" << mode);
    }
  }
  // The change is announced as a status update that repeats the current status, address and
  // talking flag. The new mode is not among the arguments, so a handler that needs it has to read
  // it, for example with GetContactIFBMode.
  if (GuiCall gui{*this})
    gui->OnReceiveStatusUpdate(token, contactId, status, address, talking, a, b);
}

// Returns the live contact list with m_hContacts held. The result is never null, so each call must
// be paired with UnlockContactList, and the pointer must not be used after that. Until then,
// contact updates from other threads wait.
FCSearchList* CUIApi::GetContactListWithLock(PString const& caller) TSA_NO_ANALYSIS
{
  FCLOG(8, "[UIAPI] GetContactListWithLock(" << caller << ")");
  m_hContacts.Lock();
  return &m_lContacts;
}

// Ends the access begun by GetContactListWithLock. It does not check that the lock is held, so it
// must be called once for each such call.
void CUIApi::UnlockContactList(PString const&) TSA_NO_ANALYSIS
{
  FCLOG(8, "[UIAPI] UnlockContactsList");
  m_hContacts.Unlock();
}

// Returns the first contact with this address, in list order, if several share it. A result of 0
// means that none matched.
uint32_t CUIApi::FindContactIdFromAddress(uint64_t address)
{
  FCMutexLock guard(m_hContacts);
  for (FCItem* item = m_lContacts.FindFirstItem(); item != nullptr; item = m_lContacts.FindNextItem()) {
    auto* contact = dynamic_cast<CContactItem*>(item);
    if (contact != nullptr && contact->GetContactAddress() == address)
      return contact->GetContactID();
  }
  return 0;
}

int CUIApi::IsInContactList(uint32_t contactId)
{
  FCMutexLock guard(m_hContacts);
  return FindContact(m_lContacts, contactId) != nullptr ? 1 : 0;
}

// An unlisted contact gives 0, the same as a listed one whose stored status is 0. Use
// IsInContactList where the difference matters.
int CUIApi::GetContactConnectionStatus(uint32_t contactId)
{
  FCMutexLock guard(m_hContacts);
  if (CContactItem* contact = FindContact(m_lContacts, contactId))
    return contact->GetConnectionStatus();
  FCLOG(2,
        "[UIAPI] GetContactConnectionStatus(): WARNING: Trying to get Connection Status for user(" << contactId
                                                                                                   << ") not listed");
  return 0;
}

// Returns a contact by value, built from the stored fields under the lock, so the caller needs no
// lock and has nothing to free. Later updates do not reach it.
CContactItem CUIApi::GetContactData(uint32_t contactId)
{
  FCMutexLock guard(m_hContacts);
  if (CContactItem* c = FindContact(m_lContacts, contactId)) {
    FCLOG(8, "[UIAPI] GetContactData for :" << contactId << ",name:" << c->GetDisplayName());
    return CContactItem(c->GetContactID(), c->GetContactAddress(), c->GetGroupID(), c->GetUserNameA(),
                        c->GetDisplayName(), c->GetShortDisplayName(), c->GetConnectionStatus(),
                        c->GetPreviousConnectionStatus(), c->GetContactICMode(), c->GetContactIFBMode(), c->IsTalking(),
                        c->GetType(), c->GetExtraParam());
  }
  FCLOG(2, "[UIAPI] WARNING: Trying to get ContactInfo for a user not listed:" << contactId);
  // The placeholder for an unlisted contact carries the requested id, with zeros and empty texts
  // elsewhere. A matching id in the result is therefore no proof that the contact is listed.
  return CContactItem(contactId, 0, 0, PString(), PString(), PString(), 0, 0, 0, 0, 0, CONTACT_TYPE_USER, PString());
}

// Gives the mode last stored by ReceiveContact or ReceiveContactICMode. A 0 can also mean that the
// contact is not listed.
int CUIApi::GetContactICMode(uint32_t contactId)
{
  FCMutexLock guard(m_hContacts);
  if (CContactItem* contact = FindContact(m_lContacts, contactId))
    return contact->GetContactICMode();
  FCLOG(2, "[UIAPI] WARNING: Trying to get ContactInfo for a user not listed:" << contactId);
  return 0;
}

// Besides the updates that carry a mode, ReceiveStatusUpdate resets this value to 0 for statuses 1
// and 5. An unlisted contact gives 0 as well.
int CUIApi::GetContactIFBMode(uint32_t contactId)
{
  FCMutexLock guard(m_hContacts);
  if (CContactItem* contact = FindContact(m_lContacts, contactId))
    return contact->GetContactIFBMode();
  FCLOG(2, "[UIAPI] WARNING: Trying to get ContactInfo for a user not listed:" << contactId);
  return 0;
}
