// CUIApi: life cycle, ids, conference keys and status rules, participants
// and invitations.
#include <panelmodel/messageprocessor.h>
#include <panelmodel/uiapi.h>

#include <basekit/fcLogger.h>
#include <ptlib/random.h>

#include <mutex>

namespace {

// Permission numbers as the rules below use them: 0 allows nothing, 1 listening, 2 both
// directions, 3 talking. StatusAllowedBy and StatusForcedFor compare the same numbers as plain
// ints, so a change here has to be made there too.
const FCGlobals::permission_t kNoAccess = static_cast<FCGlobals::permission_t>(0);
const FCGlobals::permission_t kListenOnly = static_cast<FCGlobals::permission_t>(1);
const FCGlobals::permission_t kTalkListen = static_cast<FCGlobals::permission_t>(2);
const FCGlobals::permission_t kTalkOnly = static_cast<FCGlobals::permission_t>(3);
const FCGlobals::ifbmode_t kIfbIdle = static_cast<FCGlobals::ifbmode_t>(0);
const int kIfbMonitor = 1;

// TALK counts the same as TALKLISTEN. The talk counter and the search for talkers both rest on
// this.
bool IsTalking(int status)
{
  return status == CON_STATUS_TALKLISTEN || status == CON_STATUS_TALK;
}
// A talking conference also counts as joined, so leaving one lowers both counters.
bool IsJoined(int status)
{
  return status == CON_STATUS_MONITOR || IsTalking(status);
}

// Status kept after a permission change.
int StatusAllowedBy(int before, FCGlobals::permission_t permission)
{
  const int p = static_cast<int>(permission);
  // Strips from the current status whatever the permission no longer covers. TALKLISTEN falls to
  // MONITOR with permission 1 and to TALK with permission 3; TALK has nothing left to keep with
  // permission 1 and falls to IDLE. Idle and unlisted values come back unchanged, so the
  // comparison in ReceiveConf finds no difference.
  switch (before) {
    case CON_STATUS_MONITOR:
      if (p == 0 || p == 3)
        return CON_STATUS_IDLE;
      return CON_STATUS_MONITOR;
    case CON_STATUS_TALKLISTEN:
      if (p == 0)
        return CON_STATUS_IDLE;
      if (p == 1)
        return CON_STATUS_MONITOR;
      if (p == 3)
        return CON_STATUS_TALK;
      return CON_STATUS_TALKLISTEN;
    case CON_STATUS_TALK:
      if (p == 0 || p == 1)
        return CON_STATUS_IDLE;
      return CON_STATUS_TALK;
    default:
      return before;
  }
}

// Status asked for instead of a requested one the permission does not allow.
int StatusForcedFor(int requested, FCGlobals::permission_t permission)
{
  const int p = static_cast<int>(permission);
  // Permission 1 cuts the talking half of a request and permission 3 the listening half; if
  // nothing remains, the result is IDLE. Permissions 0 and 2 change nothing here.
  if (p == 1 && requested == CON_STATUS_TALK)
    return CON_STATUS_IDLE;
  if (p == 1 && requested == CON_STATUS_TALKLISTEN)
    return CON_STATUS_MONITOR;
  if (p == 3 && requested == CON_STATUS_TALKLISTEN)
    return CON_STATUS_TALK;
  if (p == 3 && requested == CON_STATUS_MONITOR)
    return CON_STATUS_IDLE;
  return requested;
}

}  // namespace

// Both conference locks, public first; released in reverse order.
class TSA_SCOPED_CAPABILITY CUIApi::ConfLocks {
 public:
  // ReceiveConf nests the two locks in this same order. Taking them the other way round could
  // leave two threads each waiting for the lock the other one holds.
  explicit ConfLocks(CUIApi& api) TSA_ACQUIRE(api.m_hAllKeys, api.m_hPrivateConfs) : m_api(api)
  {
    m_api.m_hAllKeys.Lock();
    m_api.m_hPrivateConfs.Lock();
  }
  ~ConfLocks() TSA_RELEASE()
  {
    m_api.m_hPrivateConfs.Unlock();
    m_api.m_hAllKeys.Unlock();
  }
  // A copy would unlock both mutexes a second time in its destructor.
  ConfLocks(const ConfLocks&) = delete;
  ConfLocks& operator=(const ConfLocks&) = delete;

 private:
  CUIApi& m_api;
};

// ---------------------------------------------------------------------------
// Life cycle

CUIApi::CUIApi() : m_pPanelUI(nullptr), m_hWnd(nullptr), m_hUIModule(nullptr) {}

// CloseGui waits for the calls in flight and hands the pointer over, so the GUI is unbound from
// the message processor before it is freed. The gate is not opened again afterwards.
CUIApi::~CUIApi()
{
  FCLOG(8, "[UIAPI]DTOR, deleting m_pPanelUI \n");
  if (CPanelUI* gui = CloseGui()) {
    MessageProcessor::Instance().Unbind(gui);
    delete gui;
  }
}

// Admits one call into the GUI. The pointer is read and m_guiCalls raised under the same lock, so
// CloseGui cannot slip in between and let the object be freed. The lock is dropped before the GUI
// is used, so GUI calls may nest and overlap. With the gate closed or no GUI present the object
// stays empty and tests as false; callers must test it before they use it.
CUIApi::GuiCall::GuiCall(CUIApi& api) : m_api(api), m_gui(nullptr)
{
  TsaLockGuard guard(m_api.m_guiLock);
  if (m_api.m_guiClosed || m_api.m_pPanelUI == nullptr)
    return;
  m_gui = m_api.m_pPanelUI;
  ++m_api.m_guiCalls;
}

CUIApi::GuiCall::~GuiCall()
{
  // An empty call never raised the counter, so it must not lower it.
  if (m_gui == nullptr)
    return;
  TsaLockGuard guard(m_api.m_guiLock);
  // The last call to end wakes CloseGui, which waits for exactly zero.
  if (--m_api.m_guiCalls == 0)
    m_api.m_guiIdle.notify_all();
}

// Shuts the gate, waits until no GUI call is running and detaches the pointer, which the caller
// then owns. It must not run inside a GuiCall of the same thread: that call's own count would keep
// the wait from ending.
CPanelUI* CUIApi::CloseGui()
{
  TsaUniqueLock<TsaMutex> lock(m_guiLock);
  // Set before the wait, since new calls could otherwise keep the count above zero.
  m_guiClosed = true;
  // The wait gives up m_guiLock while it sleeps; ending calls need that lock to lower the count.
  m_guiIdle.wait(lock, [this]() TSA_REQUIRES(m_guiLock) { return m_guiCalls == 0; });
  CPanelUI* gui = m_pPanelUI;
  m_pPanelUI = nullptr;
  return gui;
}

// Opening the gate with a null pointer behind it does no harm, because GuiCall tests both.
void CUIApi::OpenGui()
{
  TsaLockGuard guard(m_guiLock);
  m_guiClosed = false;
}

// Returns 1 on success and 0 when the GUI or a list could not be made. The message processor
// starts last, when the GUI pointer and the lists are already in place.
int CUIApi::Create(int mode)
{
  FCLOG(2, "[UIAPI] Create( " << mode << " )");
  m_nAutoReconnectingStatus = 0;
  m_bLogOffRequested = 0;
  // A random start makes it unlikely that two sessions of one user generate the same conference
  // ids.
  m_nUserConfCounter = PRandom::Number();
  m_userId = 0;
  m_ifbMode = 0;
  // Created again: the earlier GUI object is ours and would be lost. No call
  // reaches m_pPanelUI while CreatePanelUI sets it.
  CPanelUI* previous = CloseGui();
  CPanelUI* created = CreatePanelUI(mode);
  {
    TsaLockGuard guard(m_guiLock);
    m_pPanelUI = created;
  }
  OpenGui();
  // The old GUI is freed once the new one is in place, and kept if CreatePanelUI handed back the
  // same pointer.
  if (previous != nullptr && previous != created) {
    MessageProcessor::Instance().Unbind(previous);
    delete previous;
  }
  if (created == nullptr) {
    FCLOG(2, "[UIAPI] Create(): Failed to create Panel UI!");
    return 0;
  }
  if (CreateKeysLists() == 0)
    return 0;
  FCLOG(8, "[UIAPI] msgProcessorThread::Init() ");
  MessageProcessor& processor = MessageProcessor::Instance();
  processor.Init(created);
  processor.Start();
  return 1;
}

// Serves both Create and SetCallCleared, which starts over when the server call ends. The table
// pairs each list with its own lock and ordering. The locks are taken one at a time, so their
// order does not matter here. The first list that fails ends the loop with 0 and leaves the later
// ones untouched.
int CUIApi::CreateKeysLists()
{
  m_nTalkConfCounter = 0;
  m_nJoinedConfCounter = 0;
  struct Entry {
    FCSearchList& list;
    FCMutex& lock;
    FCSearchList::CompareFunction compare;
  };
  {
    // m_ifbConferences shares the lock of the public conferences it is built from.
    FCMutexLock guard(m_hAllKeys);
    m_ifbConferences.RemoveAll();
  }
  const Entry entries[] = {
      {m_lPublicConfs, m_hAllKeys, CompareConferenceIds},
      {m_lPrivateConfs, m_hPrivateConfs, CompareConferenceIds},
      {m_lContacts, m_hContacts, nullptr},
      {m_lContactGroups, m_hContactGroups, nullptr},
      {m_lChannelContacts, m_hChannelContacts, CompareChannelItems},
      {m_lAvailableChannels, m_hAvailableChannels, CompareChannelItems},
      {m_lPortConfigurations, m_hPortConfigurations, nullptr},
  };
  for (const Entry& entry : entries) {
    FCMutexLock guard(entry.lock);
    if (entry.list.Create(1, entry.compare) == 0) {
      FCLOG(2, "[UIAPI]  ERROR: creating Keys lists");
      return 0;
    }
  }
  return 1;
}

// One GuiCall spans both Create and Launch, so the count stays above zero while Launch runs and
// CloseGui cannot detach the object under it.
void CUIApi::StartUI(PanelWindowHandle window)
{
  m_hWnd = window;
  // Release waits for a GUI that still runs.
  if (GuiCall gui{*this}) {
    FCLOG(2, "m_pPanelUI->Create(  )");
    if (gui->Create(this) == 0) {
      FCLOG(2, "[UIAPI] ERROR: UI creation failed\n");
    } else if (gui->Launch(window) == 0) {
      FCLOG(2, "[UIAPI] ERROR: UI failed to launch\n");
    }
  }
  FCLOG(8, "[UIAPI] Unload UI Dll and delete UI pointer\n");
}

int CUIApi::Release()
{
  FCLOG(2, "[UIAPI] Destroying UI");
  // Once StartUI has stored a window, the GUI is left alone here and lives until the next Create
  // or the destructor.
  if (m_hWnd != nullptr)
    return 1;
  if (CPanelUI* gui = CloseGui()) {
    MessageProcessor::Instance().Unbind(gui);
    delete gui;
  }
  OpenGui();  // m_pPanelUI is null until the next Create
  // A GUI linked to the program has no module of its own to unload.
  m_hUIModule = nullptr;
  FCLOG(8, "[UIAPI]  UI Dll Unloaded");
  return 1;
}

void CUIApi::AX_SetSize(int x, int y)
{
  FCLOG(8, "[UIAPI]CUIApi::AX_SetSize, x=" << x << ",y:" << y);
  if (GuiCall gui{*this})
    gui->AX_SetSize(x, y);
}

void CUIApi::AX_OnClose()
{
  if (GuiCall gui{*this})
    gui->AX_OnClose();
}

// ---------------------------------------------------------------------------
// Ids and user

uint64_t CUIApi::GetNewConferenceId()
{
  // fetch_add gives each caller its own number, even when threads ask at the same time. The user
  // id fills the high half and counter plus 10 the low half. For user 7 and counter 0xFFFFFFFA the
  // sum wraps to 4 and the id is 0x700000004; the wrap does not carry into the user half.
  const uint32_t counter = m_nUserConfCounter.fetch_add(1);
  const uint32_t low = counter + 10u;  // unsigned: wraps by design
  const uint64_t id = (m_userId.load() << 32) | low;
  FCLOG(8,
        "[UIAPI] GetNewConferenceId(): Generated confId(" << id << ") for contact(" << m_userId.load()
                                                          << ") -- m_nUserConfCounter = " << counter);
  return id;
}

// Builds a fixed id from a user or channel id: that id in the high half, 1 in the low half. Id 5
// gives 0x500000001. Passing 0 means the logged-in user. The result can be worked out again at any
// time, so nobody has to store it.
uint64_t CUIApi::GetICTalkConfId(uint64_t id)
{
  if (id == 0)
    id = m_userId.load();
  const uint64_t result = ((id & 0xFFFFFFFFull) << 32) | 1u;
  FCLOG(16, "[UIAPI] GetICTalkConfId(): returning " << result);
  return result;
}

// Partner of GetICTalkConfId with 2 in the low half: id 5 gives 0x500000002. The two must keep
// different low halves or both directions would share one conference.
uint64_t CUIApi::GetICListenConfId(uint64_t id)
{
  if (id == 0)
    id = m_userId.load();
  const uint64_t result = ((id & 0xFFFFFFFFull) << 32) | 2u;
  FCLOG(16, "[UIAPI]GetICListenConfId(): returning " << result);
  return result;
}

void CUIApi::ReceiveAuthentication(PString const& token, PString text, uint64_t userId, uint64_t value, int a, int b)
{
  // Stored before the GUI is told, so ids generated from its handler already carry the new user.
  m_userId = userId;
  if (GuiCall gui{*this})
    gui->OnReceiveAuthentication(token, text, userId, value, a, b);
}

PString CUIApi::ServerToken()
{
  return OnGetIVRCallToken();
}

void CUIApi::SetCallCleared(PString const& token, int reason)
{
  FCLOG(8, "[UIAPI] SetCallCleared( '" << token << "', reason:" << reason << " )");
  // The end of the server call, named by its token or by "IVR", resets lists, counters, user and
  // IFB mode. Any other token is just passed on. The reset comes first so that the GUI's handler
  // meets the cleared state.
  if (token == OnGetIVRCallToken() || token == "IVR") {
    FCLOG(16, "[UIAPI]SetCallCleared [IVR]");
    CreateKeysLists();
    m_nUserConfCounter = PRandom::Number();
    m_userId = 0;
    m_ifbMode = 0;
  }
  if (GuiCall gui{*this})
    gui->OnClearedCall(token, reason);
}

int CUIApi::GetConferenceListSize()
{
  FCMutexLock guard(m_hAllKeys);
  return static_cast<int>(m_lPublicConfs.GetSize());
}

int CUIApi::GetAvailableChannelListSize(PString const&)
{
  FCMutexLock guard(m_hAvailableChannels);
  return static_cast<int>(m_lAvailableChannels.GetSize());
}

// ---------------------------------------------------------------------------
// Conference keys

CKeyItem* CUIApi::FindConf(FCSearchList& list, uint64_t confId)
{
  // A throwaway key holding just the id serves as the search value. The caller must hold the
  // list's lock for the search and for as long as it uses the result, which still belongs to the
  // list.
  CKeyItem probe(confId);
  return dynamic_cast<CKeyItem*>(list.Find(&probe));
}

CKeyItem* CUIApi::InsertKey(FCSearchList& list, CKeyItem* key)
{
  if (key == nullptr)
    return nullptr;  // a GUI that makes no keys
  // Insert answers null when it took the key, otherwise the item already there. Callers must go on
  // with the returned pointer, since the one they passed in may have been freed.
  if (FCItem* present = list.Insert(key)) {
    // A key for this conference is already there: keep it.
    delete key;
    return dynamic_cast<CKeyItem*>(present);
  }
  return key;
}

CKeyItem* CUIApi::CreateKey(uint64_t id, PString name, PString shortName, FCGlobals::permission_t permission,
                            PrivacyMode mode, int isIFB)
{
  FCLOG(16, "[UIAPI] CreateKey()");
  // Lives to the end of the method, so the GUI cannot be freed between making the key and filling
  // it. Without a GUI the result is null, which InsertKey accepts.
  GuiCall gui{*this};
  if (!gui)
    return nullptr;
  CKeyItem* key = gui->OnCreateKey(id, name, shortName, permission, static_cast<int>(mode), isIFB);
  if (key != nullptr) {
    // The key carries what it was made for, whatever the GUI filled in.
    key->SetText(name);
    key->SetShortLabel(shortName);
    key->SetPermissions(permission);
    key->SetIFB(isIFB);
  }
  return key;
}

CKeyItem* CUIApi::CreateKey(int key, PString text, FCGlobals::permission_t permission)
{
  FCLOG(8, "[UIAPI] CreateKey");
  GuiCall gui{*this};
  if (!gui)
    return nullptr;
  return gui->OnCreateKey(key, text, permission);
}

void CUIApi::UpdateWidget(CKeyItem* key)
{
  if (key == nullptr)
    return;
  FCLOG(8, "[UIAPI]  UpdateWidget( '" << key->GetText() << "', '" << key->GetShortLabel() << "' )");
  // ReceiveConf and ReceiveConfUpdate4Drovet come here with conference locks held, so the GUI's
  // handler is entered under them.
  if (GuiCall gui{*this})
    gui->OnUpdateWidget(key);
}

void CUIApi::ReceiveConf(uint64_t id, PString name, PString shortName, int isIFB, FCGlobals::permission_t permission,
                         int index, int count)
{
  FCLOG(8,
        "[UIAPI] ReceiveConf( id:" << id << ", name:" << name << ", shortName:" << shortName << ", IFB:" << isIFB
                                   << ", permission:" << static_cast<int>(permission) << ", " << index << "/" << count
                                   << " )");
  if (GuiCall gui{*this})
    gui->OnReceiveConf(PString(), id, name, isIFB, permission, index, count);
  // Copied out of the key because the requests further down go out after the lock is released and
  // the key may be deleted by then. For a conference not yet listed, the defaults lead to no
  // request at all.
  int oldIFB = 0;
  int oldStatus = CON_STATUS_IDLE;
  {
    FCMutexLock guard(m_hAllKeys);
    CKeyItem* key = FindConf(m_lPublicConfs, id);
    if (key != nullptr) {
      oldIFB = key->IsIFB();
      oldStatus = key->GetValue();
      if (permission != kNoAccess) {
        FCLOG(4, "[UIAPI]Update ConfItem, IFB=" << isIFB);
        key->SetText(name);
        key->SetShortLabel(shortName);
        key->SetPermissions(permission);
        key->SetIFB(isIFB);
        UpdateWidget(key);
      } else {
        FCLOG(4, "[UIAPI]PERMISSION_NO_ACCESS -> DELETING CONF");
        // The server's IDLE report will find no key to lower the counters
        // with, so the key takes its share of them along (under both
        // conference locks, public first, like every counter change).
        {
          FCMutexLock privateGuard(m_hPrivateConfs);
          LeaveCountedConference(oldStatus);
        }
        m_lPublicConfs.Delete(key, 0);
      }
    } else {
      FCLOG(8, "[UIAPI] ReceiveConf(): item NULL -- Creating a new CXambKey");
      // CreateKey may give null and InsertKey may answer with a key that was already present, so
      // the fields are set again on the key that is really in the list.
      key = InsertKey(m_lPublicConfs, CreateKey(id, name, shortName, permission, CONF_MODE_PUBLIC, isIFB));
      if (key != nullptr) {
        key->SetText(name);
        key->SetShortLabel(shortName);
        key->SetPermissions(permission);
        key->SetIFB(isIFB);
        UpdateWidget(key);
      }
    }
  }
  FCLOG(16, "[UIAPI] ReceiveConf(): Done!");
  const int newStatus = StatusAllowedBy(oldStatus, permission);
  // A permission change with the IFB flag unchanged. A user on TALKLISTEN whose permission drops
  // to 1 gets MONITOR, sent as a request. The key keeps its old value until
  // ReceiveConfUpdate4Drovet handles a report.
  if (oldIFB == isIFB && newStatus != oldStatus) {
    if (isIFB != 0 && newStatus == CON_STATUS_IDLE) {
      OnSetDefaultIFBConf(0);
      OnSetIFBMode(kIfbIdle);
    }
    FCLOG(4, "[UIAPI] Force ConfUpdate to:" << newStatus);
    OnSetConfUpdate(ServerToken(), id, newStatus);
  }
  // The conference is no longer an IFB one. The default is cleared if it pointed here, and a user
  // still on it is asked to leave, whatever the permission would allow.
  if (oldIFB != 0 && isIFB == 0) {
    if (OnGetDefaultIFBConf() == id) {
      OnSetDefaultIFBConf(0);
      OnSetIFBMode(kIfbIdle);
    }
    if (oldStatus != CON_STATUS_IDLE)
      OnSetConfUpdate(ServerToken(), id, CON_STATUS_IDLE);
  }
}

void CUIApi::ReceiveConf(PString name, uint64_t id, PString shortName, int isIFB, FCGlobals::permission_t permission,
                         int index, int count)
{
  // Forwards to the GUI and leaves lists and counters alone, unlike the overload whose first
  // argument is the id.
  FCLOG(8, "[UIAPI] ReceiveConf( name:" << name << ", id:" << id << " )");
  if (GuiCall gui{*this})
    gui->OnReceiveConf(name, id, shortName, isIFB, permission, index, count);
}

void CUIApi::ReceiveConf(PString const& token, int count)
{
  if (GuiCall gui{*this})
    gui->OnReceiveConf(token, count);
}

void CUIApi::ReceiveConfUpdate(PString const& token, uint64_t id, uint32_t status)
{
  // Plain forwarding; the bookkeeping for status reports is done in ReceiveConfUpdate4Drovet.
  if (GuiCall gui{*this})
    gui->OnReceiveConfUpdate(token, id, status);
}

void CUIApi::OnRcvUpdateConf(uint64_t id, int value)
{
  if (GuiCall gui{*this})
    gui->OnRcvUpdateConf(id, value);
}

// The mute is forced when the talk count is at its resting level: 0 outside IC mode, 1 within it.
// A count of 2 in IC mode lifts the mute, and so does a count of 1 outside it.
void CUIApi::ApplyForcedMute(const PString& token)
{
  const int talking = m_nTalkConfCounter.load();
  const bool icMode = OnGetICMode(PString()) == 1;
  if (talking == 0 && !icMode) {
    FCLOG(4, "[UIAPI] Force Mute: Not in ICMode, and not talking on any Conference ");
    OnForceMute(token, 1);
  } else if (talking == 1 && icMode) {
    FCLOG(4, "[UIAPI] Force Mute: ICMode, and talking only on one Conference -which should be its ICTalk Conf.");
    OnForceMute(token, 1);
  } else {
    FCLOG(4, "[UIAPI] Set ForceMute to false (not forced).");
    OnForceMute(token, 0);
  }
}

// Takes a key that is about to be deleted out of the counters; value is its last status. With 1
// talking and 2 joined, leaving a TALK conference gives 0 and 1, while leaving a MONITOR one gives
// 1 and 1. Callers hold both conference locks. Unlike ApplyForcedMute, it can switch the mute on
// but does not lift it.
void CUIApi::LeaveCountedConference(int value)
{
  if (IsTalking(value)) {
    const int talking = --m_nTalkConfCounter;
    const bool icMode = OnGetICMode(PString()) == 1;
    if (talking == 0 && !icMode) {
      FCLOG(4, "[UIAPI]Force Mute: Not in ICMode, and not talking on any Conference ");
      OnForceMute(ServerToken(), 1);
    } else if (talking == 1 && icMode) {
      FCLOG(4, "[UIAPI]Force Mute: ICMode, and talking only on one Conference -which should be its ICTalk Conf.");
      OnForceMute(ServerToken(), 1);
    }
  }
  if (IsJoined(value))
    OnUpdateConfCount(--m_nJoinedConfCounter);
}

void CUIApi::ReceiveConfUpdate4Drovet(PString const& token, uint64_t id, uint32_t statusValue)
{
  FCLOG(8, "[UIAPI] ReceiveConfUpdate4Drovet( '" << token << "', confId:" << id << ", status:" << statusValue << " )");
  const int status = static_cast<int>(statusValue);
  int forced = status;
  bool unknown = false;  // answered with OnReceiveUnknownConfStatus
  bool skipped = false;  // the GUI made no key for a new private conference
  {
    // Held over the search, the counters and the key's value so that the three change together.
    // The notice about an unknown conference, the IFB check and the corrective request wait until
    // the locks are released.
    ConfLocks locks(*this);
    CKeyItem* key = FindConf(m_lPublicConfs, id);
    if (key == nullptr) {
      key = FindConf(m_lPrivateConfs, id);
      if (key != nullptr && status == CON_STATUS_IDLE) {
        // The user leaves the private conference.
        LeaveCountedConference(key->GetValue());
        m_lPrivateConfs.Delete(key, 0);
        // The key has been freed; with unknown set, the common update below is skipped and does
        // not touch it.
        key = nullptr;
        unknown = true;
      } else if (key == nullptr && status != CON_STATUS_IDLE) {
        // kTalkListen permits each status, so StatusForcedFor does not correct a conference
        // created with it.
        key = InsertKey(m_lPrivateConfs, CreateKey(id, "unknown", "unknown", kTalkListen, CONF_MODE_PRIVATE, 0));
        FCLOG(8,
              "[UIAPI]ReceiveConfUpdate4Drovet(): New PRIVATE Conf("
                  << id << ") created and inserted into m_lPrivateConfs...");
        if (key == nullptr)
          skipped = true;
      } else if (key == nullptr) {
        FCLOG(2,
              "[UIAPI]WARNING: ReceiveConfUpdate4Drovet():, Request CON_STATUS_IDLE on a conference not referenced "
              "in private or public conflist->may click too fast, so button was not updated, confId:"
                  << id);
        unknown = true;
      }
    }
    if (!unknown && !skipped) {
      const FCGlobals::permission_t permission = key->GetPermissions();
      const int value = key->GetValue();
      // The counters move by the difference between the old value and the reported status, so a
      // repeated report changes nothing. IDLE to TALK raises both, MONITOR to TALK just the talk
      // counter, TALK to MONITOR lowers just the talk counter.
      switch (status) {
        case CON_STATUS_TALKLISTEN:
        case CON_STATUS_TALK:
          if (value == CON_STATUS_IDLE || value == CON_STATUS_MONITOR) {
            const int talking = ++m_nTalkConfCounter;
            FCLOG(16, "[UIAPI] Talking conferences: " << talking);
          }
          if (value == CON_STATUS_IDLE)
            OnUpdateConfCount(++m_nJoinedConfCounter);
          forced = StatusForcedFor(status, permission);
          break;
        case CON_STATUS_MONITOR:
          if (IsTalking(value)) {
            const int talking = --m_nTalkConfCounter;
            FCLOG(16, "[UIAPI] Talking conferences: " << talking);
          }
          if (value == CON_STATUS_IDLE)
            OnUpdateConfCount(++m_nJoinedConfCounter);
          forced = StatusForcedFor(status, permission);
          break;
        case CON_STATUS_IDLE:
          if (IsTalking(value)) {
            const int talking = --m_nTalkConfCounter;
            FCLOG(16, "[UIAPI] Talking conferences: " << talking);
          }
          if (IsJoined(value))
            OnUpdateConfCount(--m_nJoinedConfCounter);
          break;
        default:
          break;
      }
      // Has to follow the switch, as it decides by the new talk count.
      ApplyForcedMute(ServerToken());
      if (m_nTalkConfCounter.load() < 0) {
        FCLOG(2,
              "[UIAPI] ERROR: ReceiveConfUpdate4Drovet(): WARNING: number of Talking Conf < 0 -- Should not "
              "happen!!!");
      }
      // Stored after the switch, which still needs the old value. The reported status goes in even
      // if forced differs; the other one is merely requested below.
      key->SetValue(status);
      UpdateWidget(key);
    }
  }
  if (unknown || skipped) {
    if (GuiCall gui{*this}; unknown && gui)
      gui->OnReceiveUnknownConfStatus(token, id, CON_STATUS_IDLE);
    CheckIFB();
    return;
  }
  CheckIFB();
  // TALKLISTEN reported under permission 1 makes forced MONITOR, and the server is asked to change
  // to that.
  if (forced != status) {
    FCLOG(4, "[UIAPI] Force ConfUpdate to:" << forced << "confId:" << id);
    OnSetConfUpdate(token, id, forced);
  }
}

// Looks up the public list first, then the private one, and answers 0 for a conference in neither.
// Permission 1 refuses TALK and TALKLISTEN, permission 3 refuses MONITOR and TALKLISTEN; neither
// refuses IDLE.
int CUIApi::HasConferenceAccess(uint64_t id, ConferenceStatus status)
{
  ConfLocks locks(*this);
  CKeyItem* key = FindConf(m_lPublicConfs, id);
  if (key == nullptr)
    key = FindConf(m_lPrivateConfs, id);
  if (key == nullptr)
    return 0;
  const FCGlobals::permission_t permission = key->GetPermissions();
  if (permission == kListenOnly && IsTalking(status))
    return 0;
  if (permission == kTalkOnly && (status == CON_STATUS_MONITOR || status == CON_STATUS_TALKLISTEN))
    return 0;
  return 1;
}

// Returns a new key the caller must delete, never a pointer into the list. Values are copied under
// the lock and the key is built after it. An id missing from the public list, private ones
// included, yields "Unknown", no access and volume 50.
CKeyItem* CUIApi::GetConferenceData(uint64_t id)
{
  int value = 0;
  PString text = "Unknown";
  PString shortLabel = "Unknown";
  FCGlobals::permission_t permission = kNoAccess;
  int ifb = 0;
  int flashing = 0;
  int volume = 50;
  {
    FCMutexLock guard(m_hAllKeys);
    if (CKeyItem* key = FindConf(m_lPublicConfs, id)) {
      value = key->GetValue();
      text = key->GetText();
      shortLabel = key->GetShortLabel();
      permission = key->GetPermissions();
      ifb = key->IsIFB();
      flashing = key->IsFlashing();
      volume = key->GetVolume();
    }
  }
  auto* copy = new CKeyItem(id);
  copy->SetValue(value);
  copy->SetText(text);
  copy->SetShortLabel(shortLabel);
  copy->SetPermissions(permission);
  copy->SetIFB(ifb);
  copy->Flash(flashing);
  copy->SetVolume(volume);
  return copy;
}

// Takes the two locks one after the other, never nested. A conference in neither list reads as
// IDLE, so callers cannot tell it from one the user has left.
ConferenceStatus CUIApi::GetStatusOnConference(uint64_t id)
{
  {
    FCMutexLock guard(m_hAllKeys);
    if (CKeyItem* key = FindConf(m_lPublicConfs, id))
      return static_cast<ConferenceStatus>(key->GetValue());
  }
  {
    FCMutexLock guard(m_hPrivateConfs);
    if (CKeyItem* key = FindConf(m_lPrivateConfs, id))
      return static_cast<ConferenceStatus>(key->GetValue());
  }
  FCLOG(2,
        "[UIAPI]WARNING: GetStatusOnConference(): User is not connected to the conference -- yet tring to get his "
        "status");
  return CON_STATUS_IDLE;
}

// Answers 1 as soon as another participant talks on a conference the user has joined. IFB
// conferences are skipped: CheckIFB joins and leaves them by this very answer, and a talker there
// would otherwise make the user leave again.
int CUIApi::IsAnybodyTalking()
{
  const uint64_t self = m_userId.load();
  auto keyHasTalker = [self](CKeyItem* key, bool logSelf) {
    bool found = false;
    key->LockParticipants();
    // Ends through the found flag instead of returning, so the participants are unlocked on each
    // path.
    for (FCItem* item = key->GetFirstParticipant(); item != nullptr && !found; item = key->GetNextParticipant()) {
      auto* participant = dynamic_cast<CParticipantItem*>(item);
      if (participant == nullptr)
        continue;
      if (static_cast<uint64_t>(participant->GetContactId()) == self) {
        if (logSelf)
          FCLOG(16, "[UIAPI][IFB]-> Participant is User Itself, Ignoring");
        continue;
      }
      if (IsTalking(participant->GetConfStatus())) {
        if (logSelf)
          FCLOG(16, "[UIAPI][IFB]-> FOUND A PARTICIPANT TALKING OR LISTENING");
        found = true;
      }
    }
    key->UnlockParticipants();
    return found;
  };
  {
    FCMutexLock guard(m_hAllKeys);
    for (FCItem* item = m_lPublicConfs.FindFirstItem(); item != nullptr; item = m_lPublicConfs.FindNextItem()) {
      auto* key = dynamic_cast<CKeyItem*>(item);
      if (key == nullptr || key->IsIFB() != 0 || key->GetValue() == CON_STATUS_IDLE)
        continue;
      if (keyHasTalker(key, false))
        return 1;
    }
  }
  {
    FCMutexLock guard(m_hPrivateConfs);
    for (FCItem* item = m_lPrivateConfs.FindFirstItem(); item != nullptr; item = m_lPrivateConfs.FindNextItem()) {
      auto* key = dynamic_cast<CKeyItem*>(item);
      if (key == nullptr)
        continue;
      if (key->IsIFB() != 0) {
        FCLOG(2, "[UIAPI][IFB]WARNING: Private Conference detected as IFB... CANT WORK !!");
        continue;
      }
      if (key->GetValue() == CON_STATUS_IDLE) {
        FCLOG(8,
              "[UIAPI][IFB]Checking Talker on Private Conference detected ILE -> Probably a Private Conf. with a "
              "pending invitation, but not joined yet.");
        continue;
      }
      if (keyHasTalker(key, true))
        return 1;
    }
  }
  return 0;
}

// Applies the IFB rule: monitor the default IFB conference while nobody talks elsewhere, leave it
// when someone does. Requests go out in mode kIfbMonitor alone and only if the status differs from
// the wanted one, so repeated checks send nothing new once it matches. The GUI gets the talker
// result in any mode.
void CUIApi::CheckIFB()
{
  FCLOG(8, "[UIAPI]CheckIFB");
  const int talker = IsAnybodyTalking();
  if (talker != 0) {
    FCLOG(16, "[UIAPI]Found a Talker");
    if (m_ifbMode.load() == kIfbMonitor) {
      FCLOG(16, "[UIAPI]IFB_MODE_ON -> Leave the IFB conference");
      const uint64_t ifbConf = OnGetDefaultIFBConf();
      if (GetStatusOnConference(ifbConf) != CON_STATUS_IDLE) {
        FCLOG(16, "[UIAPI]Status on IFB Conf if not IDLE, leaving the conference");
        OnSetConfUpdate(ServerToken(), ifbConf, CON_STATUS_IDLE);
      }
    }
  } else {
    FCLOG(16, "[UIAPI]No Talker found ");
    if (m_ifbMode.load() == kIfbMonitor) {
      FCLOG(16, "[UIAPI]IFB_MODE_ON -> Join IFB Conference in Monitor");
      const uint64_t ifbConf = OnGetDefaultIFBConf();
      if (IsIFBConfValid(ifbConf) != 0 && GetStatusOnConference(ifbConf) != CON_STATUS_MONITOR) {
        FCLOG(16, "[UIAPI]Status on IFB Conf if not CON_STATUS_MONITOR, joining the conference");
        OnSetConfUpdate(ServerToken(), ifbConf, CON_STATUS_MONITOR);
      }
    } else {
      FCLOG(16, "[UIAPI]IFB_MODE_OFF");
    }
  }
  if (GuiCall gui{*this})
    gui->OnAnybodyTalking(talker);
}

// Looks in the public list alone; an unknown id counts as not valid.
int CUIApi::IsIFBConfValid(uint64_t id)
{
  FCLOG(8, "[UIAPI]IsIFBConfValid:" << id);
  FCMutexLock guard(m_hAllKeys);
  CKeyItem* key = FindConf(m_lPublicConfs, id);
  return key != nullptr ? key->IsIFB() : 0;
}

// Rebuilds the member array on each call, with entries such as "confId=12;confName=News". The lock
// covers the array as well as the list, and the return value is made before it is released.
PStringArray CUIApi::GetIFBConferences()
{
  FCMutexLock guard(m_hAllKeys);
  m_ifbConferences.RemoveAll();
  for (FCItem* item = m_lPublicConfs.FindFirstItem(); item != nullptr; item = m_lPublicConfs.FindNextItem()) {
    auto* key = dynamic_cast<CKeyItem*>(item);
    if (key == nullptr || key->IsIFB() == 0)
      continue;
    PStringStream entry;
    entry << "confId=" << key->GetConferenceId() << ";confName=" << key->GetText();
    m_ifbConferences.AppendString(entry);
  }
  return m_ifbConferences;
}
