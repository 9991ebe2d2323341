/*
 * Ties the parties of one call together: what happens on one connection is passed to the others,
 * media is opened and patched between them, and the call ends when its last party has gone. Each
 * event walks a referenced snapshot of the party list, so connectionsMutex is not held while a
 * party is being called. Where both locks are needed, mediaMutex is taken before connectionsMutex.
 * The first end reason recorded is kept, and it is the one passed on to the other parties. While
 * setUpDepth is above zero an empty call is not ended; EndSetUp finishes that work.
 */
#include <opal/call.h>
#include <opal/endpoint.h>
#include <opal/manager.h>
#include <opal/patch.h>

#include "opal_internal.h"

#include <algorithm>
#include <ostream>

OpalCall::OpalCall(OpalManager& mgr) : manager(mgr)
{
  if (OpalManager::TakeSetUpMark())
    setUpDepth = 1;  // made by a CallSetUp, which ends the bracket
  // The counter is raised before it is read, so if it stands at 4 this call gets token 5.
  myToken = PString(++manager.lastCallTokenID);
  PTRACE(3, "Call\tCreated " << *this);
}

OpalCall::~OpalCall()
{
  PTRACE(3, "Call\tDestroyed " << *this);
}

void OpalCall::PrintOn(std::ostream& strm) const
{
  strm << "Call[" << myToken << ']';
}

void OpalCall::AddConnection(OpalConnection* connection)
{
  PWaitAndSignal m(connectionsMutex);
  connections.push_back(connection);
}

// Gives true just when this removal emptied the list. A connection that is no longer listed gives
// false even if the list is empty, so the repeated removal in ~OpalConnection is not taken for the
// last party leaving.
bool OpalCall::RemoveConnection(OpalConnection* connection)
{
  PWaitAndSignal m(connectionsMutex);
  auto it = std::find(connections.begin(), connections.end(), connection);
  if (it == connections.end())
    return false;
  connections.erase(it);
  return connections.empty();
}

// The returned plain pointers stay valid only as long as the caller keeps refs, which holds one
// reference for each of them. With onlyReady set, a connection whose token its endpoint does not
// list is left out, for instance one still being made.
std::vector<OpalConnection*> OpalCall::SnapshotReferenced(std::vector<PSafePtr<OpalConnection>>& refs,
                                                          bool onlyReady) const
{
  std::vector<OpalConnection*> list;
  PWaitAndSignal m(connectionsMutex);
  for (OpalConnection* c : connections) {
    if (onlyReady && !c->GetEndPoint().HasConnection(c->GetToken()))
      continue;
    // Referenced under the list lock: a connection cannot be deleted while it
    // is still listed, and once referenced it outlives the reference.
    PSafePtr<OpalConnection> ref(c, PSafeReference);
    if (ref != nullptr) {
      refs.push_back(ref);
      list.push_back(c);
    }
  }
  return list;
}

PINDEX OpalCall::GetConnectionCount() const
{
  PWaitAndSignal m(connectionsMutex);
  return static_cast<PINDEX>(connections.size());
}

// The index follows the order of adding and shifts on removal: with parties A and B, once A is
// removed index 0 gives B. An index out of range, or a lock that is not obtained, gives a null
// pointer.
PSafePtr<OpalConnection> OpalCall::GetConnection(PINDEX index, PSafetyMode mode) const
{
  PSafePtr<OpalConnection> ref;
  {
    PWaitAndSignal m(connectionsMutex);
    if (index < 0 || static_cast<size_t>(index) >= connections.size())
      return PSafePtr<OpalConnection>();
    ref = PSafePtr<OpalConnection>(connections[static_cast<size_t>(index)], PSafeReference);
  }
  // The lock is taken outside the list lock, so that nobody waits for a
  // connection while holding it.
  if (ref != nullptr && mode != PSafeReference && !ref.SetSafetyMode(mode))
    return PSafePtr<OpalConnection>();
  return ref;
}

// With more than two parties this is the earliest added one that can still be referenced. It is
// returned referenced but not locked.
PSafePtr<OpalConnection> OpalCall::GetOtherPartyConnection(const OpalConnection& connection) const
{
  PWaitAndSignal m(connectionsMutex);
  for (OpalConnection* c : connections) {
    if (c != &connection) {
      PSafePtr<OpalConnection> ref(c, PSafeReference);
      if (ref != nullptr)
        return ref;
    }
  }
  return PSafePtr<OpalConnection>();
}

PString OpalCall::GetPartyA() const
{
  PWaitAndSignal m(partyMutex);
  return partyA;
}

PString OpalCall::GetPartyB() const
{
  PWaitAndSignal m(partyMutex);
  return partyB;
}

void OpalCall::SetPartyA(const PString& party)
{
  PWaitAndSignal m(partyMutex);
  partyA = party;
}

void OpalCall::SetPartyB(const PString& party)
{
  PWaitAndSignal m(partyMutex);
  partyB = party;
}

void OpalCall::SetCallEndReason(OpalConnection::CallEndReason reason)
{
  // NumCallEndReasons stands for "no reason yet". The exchange stores only over that value, so
  // when two threads record a reason at once the first one stays.
  OpalConnection::CallEndReason unset = OpalConnection::NumCallEndReasons;
  if (reason != OpalConnection::NumCallEndReasons)
    callEndReason.compare_exchange_strong(unset, reason);
}

bool OpalCall::OnSetUp(OpalConnection& connection)
{
  // A clear from another thread may release the connection while it is set
  // up here; the reference keeps it alive until this returns. A connection
  // already being removed is not set up at all.
  PSafePtr<OpalConnection> keep(&connection, PSafeReference);
  if (keep == nullptr)
    return false;

  // Party A: the connection that sets the call up, named by its endpoint's
  // prefix and its remote URL, remote name or token (in that order).
  {
    PWaitAndSignal m(partyMutex);
    // A name already set is left alone. Otherwise the prefix is added unless the name starts with
    // it: with prefix "sip", "bob" becomes "sip:bob" while "sip:bob" stays as it is.
    if (partyA.IsEmpty()) {
      PString prefix = connection.GetEndPoint().GetPrefixName();
      PString name = connection.GetRemotePartyURL();
      if (name.IsEmpty())
        name = connection.GetRemotePartyName();
      if (name.IsEmpty())
        name = connection.GetToken();
      partyA = name.Find(prefix + ":") == 0 ? name : prefix + ":" + name;
    }
  }

  // The party that receives the call decides how it is answered; the
  // answer "now" may also come later from the connect step (OnConnected).
  if (!connection.IsOriginating() && !connection.answerNowGiven) {
    OpalConnection::AnswerCallResponse response = connection.OnAnswerCall(connection.GetRemotePartyName());
    // Marked before AnsweringCall runs, so that OnConnected finds this party answered and does not
    // answer it again.
    if (response == OpalConnection::AnswerCallNow)
      connection.answerNowGiven = true;
    connection.AnsweringCall(response);
    if (response == OpalConnection::AnswerCallDenied)
      return false;
  }

  std::vector<PSafePtr<OpalConnection>> refs;
  bool ok = false;
  // Every other party is tried even after one fails, and one success is enough for a true result.
  // OnSetUpConnection is called only if SetUpConnection succeeded. A call with no other party
  // gives false.
  for (OpalConnection* other : SnapshotReferenced(refs)) {
    if (other != &connection && other->GetPhase() < OpalConnection::ReleasingPhase && other->SetUpConnection() &&
        other->OnSetUpConnection())
      ok = true;
  }
  return ok;
}

// The others see the remote name of the alerting party. Parties already connected or further on
// are skipped, since alerting has no meaning for them any more.
void OpalCall::OnAlerting(OpalConnection& connection)
{
  std::vector<PSafePtr<OpalConnection>> refs;
  PString name = connection.GetRemotePartyName();
  for (OpalConnection* other : SnapshotReferenced(refs))
    if (other != &connection && other->GetPhase() < OpalConnection::ConnectedPhase)
      other->SetAlerting(name, false);
}

bool OpalCall::OnConnected(OpalConnection& connection)
{
  std::vector<PSafePtr<OpalConnection>> refs;
  std::vector<OpalConnection*> parties = SnapshotReferenced(refs);

  // Skipping parties that are already connected keeps two parties from connecting each other over
  // and over when SetConnected leads back here.
  for (OpalConnection* other : parties) {
    if (other == &connection || other->GetPhase() >= OpalConnection::ConnectedPhase)
      continue;
    // A party that received the call and was not told to answer yet is
    // answered now: this is where an auto-answered incoming call is answered.
    if (!other->IsOriginating() && !other->answerNowGiven.exchange(true))
      other->AnsweringCall(OpalConnection::AnswerCallNow);
    other->SetConnected();
  }

  // Media flows once every party is connected.
  if (parties.size() < 2 || isClearing)
    return true;
  for (OpalConnection* party : parties)
    if (party->GetPhase() < OpalConnection::ConnectedPhase || party->GetPhase() >= OpalConnection::ReleasingPhase)
      return true;
  PWaitAndSignal media(mediaMutex);
  // The phases are looked at again because a release may have begun while this thread waited for
  // mediaMutex. CloseMediaStreams takes the same lock, so a release that begins after this check
  // closes whatever is opened below.
  for (OpalConnection* party : parties)
    if (party->GetPhase() >= OpalConnection::ReleasingPhase)
      return true;
  // Several parties may get this far at the same time; the exchange lets one of them open the
  // media.
  if (mediaOpened.exchange(true))
    return true;

  // Each party in turn is the source and the others supply the formats and sinks. With A and B,
  // the first pass opens A to B and the second B to A. OpenSourceMediaStreams takes mediaMutex
  // again on this thread, so that lock has to be re-entrant.
  for (OpalConnection* party : parties)
    OpenSourceMediaStreams(*party, GetMediaFormats(*party), OpalMediaFormat::DefaultAudioSessionID);

  // A party whose media opened in one direction only is established all the same.
  for (OpalConnection* party : parties) {
    if (party->GetMediaStreamCount() > 0) {
      // The exchange succeeds from ConnectedPhase only. A party that OnOpenMediaStream has already
      // established is not told twice, and one being released is not set back.
      OpalConnection::Phases connected = OpalConnection::ConnectedPhase;
      if (party->phase.compare_exchange_strong(connected, OpalConnection::EstablishedPhase))
        party->OnEstablished();
    }
  }
  return true;
}

// The manager is told once, by whichever party completes the set. With A established and B still
// connected nothing happens; when B follows, the call counts as established.
void OpalCall::OnEstablished(OpalConnection&)
{
  std::vector<PSafePtr<OpalConnection>> refs;
  std::vector<OpalConnection*> parties = SnapshotReferenced(refs);
  if (parties.size() < 2)
    return;
  for (OpalConnection* party : parties)
    if (party->GetPhase() != OpalConnection::EstablishedPhase)
      return;
  if (!established.exchange(true))
    manager.OnEstablishedCall(*this);
}

void OpalCall::OnReleased(OpalConnection& connection)
{
  // The reason is recorded and then read back, because an earlier one may stand; the other parties
  // are released with that first reason. This connection leaves the list before the snapshot, so
  // it is not released again.
  OpalConnection::CallEndReason reason = connection.GetCallEndReason();
  SetCallEndReason(reason);
  reason = GetCallEndReason();
  bool last = RemoveConnection(&connection);

  std::vector<PSafePtr<OpalConnection>> refs;
  // Release only starts the work on another thread. With A going and B still listed, last is false
  // here, and the call ends when B's own release comes through.
  for (OpalConnection* other : SnapshotReferenced(refs, true))
    other->Release(reason);

  if (last) {
    {
      // The list is checked again under the lock, since a party may have been added after the
      // removal above.
      PWaitAndSignal m(connectionsMutex);
      if (setUpDepth > 0 || !connections.empty())
        return;  // a set-up still adds parties; EndSetUp finishes the clearing
    }
    EndCall();
  }
}

void OpalCall::EndSetUp()
{
  bool clearNow;
  {
    PWaitAndSignal m(connectionsMutex);
    --setUpDepth;
    // Clears if a clear came during the set-up, or if all parties are gone and a reason is
    // recorded. An empty call without a reason is left alone. Clear takes connectionsMutex itself,
    // so it is called after the lock is released.
    clearNow =
        setUpDepth == 0 && (isClearing || (connections.empty() && callEndReason != OpalConnection::NumCallEndReasons));
  }
  if (clearNow)
    Clear(GetCallEndReason());
}

void OpalCall::OnUserInputString(OpalConnection& connection, const PString& value)
{
  std::vector<PSafePtr<OpalConnection>> refs;
  for (OpalConnection* other : SnapshotReferenced(refs))
    if (other != &connection)
      other->SendUserInputString(value);
}

// Starts the clearing and returns without waiting for the parties to go. A caller that must wait
// passes sync and keeps it alive until it is signalled.
void OpalCall::Clear(OpalConnection::CallEndReason reason, PSyncPoint* sync)
{
  SetCallEndReason(reason);
  isClearing = true;
  std::vector<PSafePtr<OpalConnection>> refs;
  std::vector<OpalConnection*> parties;
  bool alreadyCleared;
  {
    // EndCall sets cleared and takes the waiting syncs under this same lock. A sync is therefore
    // either queued in time for EndCall to signal it or signalled here, and no waiter is
    // forgotten.
    PWaitAndSignal m(connectionsMutex);
    alreadyCleared = cleared;
    if (sync != nullptr && !alreadyCleared)
      clearSyncs.push_back(sync);
  }
  if (alreadyCleared) {
    // A party made after the call ended (a race with its maker) still goes.
    for (OpalConnection* party : SnapshotReferenced(refs, true))
      party->Release(GetCallEndReason());
    if (sync != nullptr)
      sync->Signal();
    return;
  }
  parties = SnapshotReferenced(refs, true);
  if (parties.empty()) {
    {
      // The snapshot may be empty although parties are listed, as those not ready were left out.
      // The call may end here only if the list itself is empty.
      PWaitAndSignal m(connectionsMutex);
      if (setUpDepth > 0 || !connections.empty())
        return;  // EndSetUp, or the last release, finishes the clearing
    }
    EndCall();
    return;
  }
  for (OpalConnection* party : parties)
    party->Release(GetCallEndReason());
}

void OpalCall::EndCall()
{
  std::vector<PSyncPoint*> syncs;
  {
    // The test and the setting of cleared share one lock, so the rest runs once however many
    // threads arrive. The waiters are signalled last, after the manager has been told.
    PWaitAndSignal m(connectionsMutex);
    if (cleared)
      return;
    cleared = true;
    syncs.swap(clearSyncs);
  }
  PTRACE(3, "Call\tCleared " << *this << " reason " << static_cast<int>(GetCallEndReason()));
  manager.OnCallCleared(*this);
  for (PSyncPoint* sync : syncs)
    sync->Signal();
}

bool OpalCall::IsMediaBypassPossible(const OpalConnection&, unsigned) const
{
  return false;
}

// Joins the formats of all the other parties, in the order in which they were added.
OpalMediaFormatList OpalCall::GetMediaFormats(const OpalConnection& connection, bool) const
{
  std::vector<PSafePtr<OpalConnection>> refs;
  OpalMediaFormatList formats;
  for (OpalConnection* other : SnapshotReferenced(refs))
    if (other != &connection)
      formats += other->GetMediaFormats();
  return formats;
}

bool OpalCall::OpenSourceMediaStreams(OpalConnection& connection, const OpalMediaFormatList& mediaFormats,
                                      unsigned sessionID)
{
  PWaitAndSignal media(mediaMutex);
  if (connection.GetPhase() >= OpalConnection::ReleasingPhase)
    return false;
  if (!connection.OpenSourceMediaStream(mediaFormats, sessionID))
    return false;
  OpalMediaStream* source = connection.GetMediaStream(sessionID, true);
  // A source that already has a patch was connected by an earlier call, so this counts as success
  // and nothing is opened twice.
  if (source == nullptr || source->GetPatch() != nullptr)
    return source != nullptr;

  OpalMediaPatch* patch = manager.CreateMediaPatch(*source);
  if (patch == nullptr)
    return false;
  source->SetPatch(patch);

  std::vector<PSafePtr<OpalConnection>> refs;
  std::vector<std::pair<OpalConnection*, OpalMediaStream*>> sinks;
  for (OpalConnection* other : SnapshotReferenced(refs)) {
    if (other == &connection || other->GetPhase() >= OpalConnection::ReleasingPhase)
      continue;
    OpalMediaStream* sink = other->OpenSinkMediaStream(*source);
    if (sink != nullptr && patch->AddSink(sink))
      sinks.emplace_back(other, sink);
  }
  if (sinks.empty()) {
    PTRACE(2, "Call\tNo sink for " << *source << " in " << *this);
    return false;
  }

  connection.OnPatchMediaStream(true, *patch);
  for (auto& s : sinks)
    s.first->OnPatchMediaStream(false, *patch);
  // The sinks start before the source, so that the first frame the source delivers finds them
  // running.
  for (auto& s : sinks)
    s.second->Start();
  source->Start();
  return true;
}
