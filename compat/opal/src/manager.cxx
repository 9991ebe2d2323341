/*
 * Ties endpoints, calls and routing together. SetUpCall creates a call, enters it in the active
 * table and asks the endpoint named by party A's prefix for a connection; OnIncomingConnection
 * then finds party B, directly or through the route table, and makes the second one. Connection
 * events pass through the manager to the call. Cleared calls leave the table in OnCallCleared, and
 * GarbageCollection deletes what is finished. Separate mutexes guard the endpoint list, the route
 * table and the media format settings.
 */
#include <opal/manager.h>

#include "opal_internal.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace {
// A party text as traces show it: the user part of an address may carry
// credentials (keys, passwords), so only the prefix and the host are shown.
PString PartyForTrace(const PString& party)
{
  // The last '@' is taken, so an '@' inside a password stays hidden: "x:a@b@h" is shown as
  // "x:***@h".
  PINDEX at = party.FindLast('@');
  // Without an '@', an '=' is taken as the sign of key data: "x:key=1" becomes "x:***", while
  // "x:100" is shown in full.
  if (at == P_MAX_INDEX)
    return party.Find('=') == P_MAX_INDEX ? party : party.Left(party.Find(':') + 1) + "***";
  PINDEX colon = party.Find(':');
  // A colon after the '@' belongs to the host part, such as a port, and is no prefix.
  PString prefix = colon != P_MAX_INDEX && colon < at ? party.Left(colon + 1) : PString();
  return prefix + "***" + party.Mid(at);
}
}  // namespace

OpalManager::OpalManager()
{
  const char* user = std::getenv("USER");
  defaultUserName = user != nullptr && *user != '\0' ? user : "user";
  // Base and default are both 0, so these two ranges stay 0 to 0 until they are set.
  tcpPorts.Set(0, 0, 99, 0);
  udpPorts.Set(0, 0, 99, 0);
  rtpIpPorts.Set(5000, 5999, 199, 5000);
}

OpalManager::~OpalManager()
{
  // Calls must go before endpoints, because their connections belong to endpoints that are deleted
  // below. The wait is limited to ten seconds, after which destruction goes on regardless.
  ClearAllCalls();
  if (!WaitForAllCallsCleared(PTimeInterval(0, 10)))
    PTRACE(1, "OpalMan\tCalls still running when the manager went");

  std::vector<OpalEndPoint*> endpoints;
  {
    PWaitAndSignal m(endpointsMutex);
    // The deletion loop walks a copy, since every DetachEndPoint erases from endpointList and
    // would invalidate its iterators.
    endpoints = endpointList;
  }
  // Each endpoint detaches itself in its destructor.
  for (auto it = endpoints.rbegin(); it != endpoints.rend(); ++it)
    delete *it;
}

void OpalManager::AttachEndPoint(OpalEndPoint* endpoint)
{
  PWaitAndSignal m(endpointsMutex);
  // Null and repeated pointers are ignored. An endpoint listed twice would be deleted twice by the
  // destructor.
  if (endpoint != nullptr && std::find(endpointList.begin(), endpointList.end(), endpoint) == endpointList.end())
    endpointList.push_back(endpoint);
}

void OpalManager::DetachEndPoint(OpalEndPoint* endpoint)
{
  PWaitAndSignal m(endpointsMutex);
  endpointList.erase(std::remove(endpointList.begin(), endpointList.end(), endpoint), endpointList.end());
}

OpalEndPoint* OpalManager::FindEndPoint(const PString& prefix) const
{
  PWaitAndSignal m(endpointsMutex);
  // Prefixes compare without case and the first attached match wins. The lock is gone once the
  // pointer is returned, so the caller depends on the endpoint staying alive.
  for (OpalEndPoint* ep : endpointList)
    if (ep->GetPrefixName() == PCaselessString(prefix))
      return ep;
  return nullptr;
}

std::vector<OpalEndPoint*> OpalManager::GetEndPoints() const
{
  PWaitAndSignal m(endpointsMutex);
  return endpointList;
}

namespace {
// Per thread, so a call being created at the same moment on another thread cannot pick up this
// mark.
thread_local bool t_setUpMark = false;
}

// Reads and resets in one step, so one mark serves at most one call.
bool OpalManager::TakeSetUpMark()
{
  bool mark = t_setUpMark;
  t_setUpMark = false;
  return mark;
}

namespace {
// A new call that starts inside its set-up bracket (its constructor takes
// the mark), so that a clear from another thread cannot end it before its
// parties exist. The mark is cleared again however the making ends (an
// application's CreateCall may throw), so no later call of this thread
// takes it.
OpalCall* NewCallInSetUp(OpalManager& manager)
{
  struct MarkGuard {
    MarkGuard() { t_setUpMark = true; }
    ~MarkGuard() { t_setUpMark = false; }
    MarkGuard(const MarkGuard&) = delete;
    MarkGuard& operator=(const MarkGuard&) = delete;
  } mark;
  return manager.NewCall();
}
}  // namespace

// Referenced at once; the bracket keeps the call in the table until then.
OpalManager::CallSetUp::CallSetUp(OpalManager& manager) : call(NewCallInSetUp(manager), PSafeReference) {}

OpalManager::CallSetUp::~CallSetUp()
{
  // The call is null when CreateCall returned none, and then there is no bracket to end.
  if (call != nullptr)
    EndSetUp(*call);
}

bool OpalManager::SetUpCall(const PString& partyA, const PString& partyB, PString& token, void* userData)
{
  // Lives to the end of the function, so the set-up bracket also covers the Clear on the failure
  // path.
  CallSetUp call(*this);
  if (!call)
    return false;
  // Token and party B are set before the connection is made, because OnIncomingConnection may read
  // party B while MakeConnection is still running. The token is filled in even when this returns
  // false later.
  token = call->GetToken();
  call->SetPartyB(partyB);
  PTRACE(3,
         "OpalMan\tSet up call from " << PartyForTrace(partyA) << " to " << PartyForTrace(partyB) << " as "
                                      << *call.Get());

  bool made = MakeConnection(*call.Get(), partyA, userData);
  if (!made) {
    PTRACE(2, "OpalMan\tCould not make connection for " << PartyForTrace(partyA));
    call->Clear();
  }
  return made;
}

OpalCall* OpalManager::CreateCall()
{
  return new OpalCall(*this);
}

OpalCall* OpalManager::NewCall()
{
  OpalCall* call = CreateCall();
  // Entered under its token so that lookups and clears can find it. A null from CreateCall is
  // passed on and nothing is stored.
  if (call != nullptr)
    activeCalls.SetAt(call->GetToken(), call);
  return call;
}

bool OpalManager::HasCall(const PString& token) const
{
  return activeCalls.Contains(token);
}

PSafePtr<OpalCall> OpalManager::FindCallWithLock(const PString& token, PSafetyMode mode) const
{
  return activeCalls.FindWithLock(token, mode);
}

bool OpalManager::ClearCall(const PString& token, OpalConnection::CallEndReason reason, PSyncPoint* sync)
{
  // Takes a reference without a read or write lock: the call stays alive during Clear, which is
  // not run under a lock taken here.
  PSafePtr<OpalCall> call = activeCalls.FindWithLock(token, PSafeReference);
  if (call == nullptr)
    return false;
  call->Clear(reason, sync);
  // True means that the clear was passed to the call, not that the call has ended.
  return true;
}

void OpalManager::ClearAllCalls(OpalConnection::CallEndReason reason, bool)
{
  // Works by token, so a call that disappears during the loop merely makes ClearCall return false.
  // Nothing here waits for the calls to end; WaitForAllCallsCleared does that.
  for (const PString& token : activeCalls.GetKeys())
    ClearCall(token, reason);
}

bool OpalManager::WaitForAllCallsCleared(const PTimeInterval& timeout) const
{
  PTime start;
  for (;;) {
    // Tested before the timeout, so an idle manager returns true even with a zero timeout. Release
    // threads count too, since they may outlast the table entries.
    if (activeCalls.GetSize() == 0 && releaseThreads == 0)
      return true;
    if (PTime() - start > timeout)
      return false;
    PThread::Sleep(PTimeInterval(5));
  }
}

bool OpalManager::GarbageCollection()
{
  std::vector<OpalEndPoint*> endpoints;
  {
    PWaitAndSignal m(endpointsMutex);
    // Copied so that endpointsMutex is not held while endpoints delete their connections.
    endpoints = endpointList;
  }
  // A connection holds its call until it is deleted: the connections first.
  bool none = true;
  // The call stands to the left of && so that every endpoint is collected even after one has
  // reported false.
  for (OpalEndPoint* endpoint : endpoints)
    none = endpoint->GarbageCollection() && none;
  // Same order here: the calls are processed whatever the endpoints returned.
  return activeCalls.DeleteObjectsToBeRemovedAndWait() && none;
}

bool OpalManager::MakeConnection(OpalCall& call, const PString& party, void* userData)
{
  PINDEX colon = party.Find(':');
  // A party without a colon is a prefix by itself, so "pc" selects the endpoint "pc". The endpoint
  // still gets the whole text.
  PString prefix = colon == P_MAX_INDEX ? party : party.Left(colon);
  OpalEndPoint* endpoint = FindEndPoint(prefix);
  if (endpoint == nullptr) {
    PTRACE(2, "OpalMan\tNo endpoint for \"" << PartyForTrace(party) << '"');
    return false;
  }
  bool made = endpoint->MakeConnection(call, party, userData);
  // A clear that came while the connection was being made could not release
  // it yet: finish it now that it exists.
  if (call.IsClearing())
    call.Clear(call.GetCallEndReason());
  return made;
}

bool OpalManager::OnIncomingConnection(OpalConnection& connection)
{
  OpalCall& call = connection.GetCall();
  // With the other party already connected there is nothing to route, and a second destination
  // connection must not be made.
  if (call.GetOtherPartyConnection(connection) != nullptr)
    return true;

  // Party B of the call, else the route table; a routed destination is not
  // stored as party B.
  PString destination = call.GetPartyB();
  if (destination.IsEmpty()) {
    destination = OnRouteConnection(connection);
    if (destination.IsEmpty()) {
      PTRACE(2, "OpalMan\tNo route for " << connection);
      return false;
    }
  }
  // The destination starts with an endpoint prefix like any party, so both sides of a call are
  // made by the same path.
  return MakeConnection(call, destination);
}

void OpalManager::OnAlerting(OpalConnection& connection)
{
  connection.GetCall().OnAlerting(connection);
}

OpalConnection::AnswerCallResponse OpalManager::OnAnswerCall(OpalConnection&, const PString&)
{
  // The default answers at once, without waiting for a user.
  return OpalConnection::AnswerCallNow;
}

void OpalManager::OnConnected(OpalConnection& connection)
{
  connection.GetCall().OnConnected(connection);
}

void OpalManager::OnEstablished(OpalConnection& connection)
{
  connection.GetCall().OnEstablished(connection);
}

void OpalManager::OnEstablishedCall(OpalCall&) {}

void OpalManager::OnReleased(OpalConnection& connection)
{
  connection.GetCall().OnReleased(connection);
}

void OpalManager::OnClearedCall(OpalCall&) {}

void OpalManager::OnCallCleared(OpalCall& call)
{
  // The hook runs while the call is still in the table, so its token can still be looked up there.
  // After RemoveAt, GarbageCollection does the deleting.
  OnClearedCall(call);
  activeCalls.RemoveAt(call.GetToken());
}

void OpalManager::AdjustMediaFormats(const OpalConnection&, OpalMediaFormatList& mediaFormats) const
{
  PStringArray mask = GetMediaFormatMask();
  PStringArray order = GetMediaFormatOrder();
  // Masked formats go first, then the survivors are sorted. Mask and order were fetched by value,
  // so settingsMutex is not held during the work.
  mediaFormats.Remove(mask);
  mediaFormats.Reorder(order);
}

bool OpalManager::OnOpenMediaStream(OpalConnection&, OpalMediaStream&)
{
  return true;
}

void OpalManager::OnClosedMediaStream(const OpalMediaStream&) {}

OpalMediaPatch* OpalManager::CreateMediaPatch(OpalMediaStream& source)
{
  // The source stream owns the patch once linked to it, and deletes it in OpalMediaStream::Close.
  return new OpalMediaPatch(source);
}

void OpalManager::OnUserInputString(OpalConnection& connection, const PString& value)
{
  connection.GetCall().OnUserInputString(connection, value);
}

// ---------------------------------------------------------------------------
// Routing

OpalManager::RouteEntry::RouteEntry(const PString& pat, const PString& dest)
    : pattern(pat), destination(dest), regex(pat, PRegularExpression::Extended | PRegularExpression::IgnoreCase)
{}

void OpalManager::RouteEntry::PrintOn(std::ostream& strm) const
{
  // The same form that AddRouteEntry parses.
  strm << pattern << '=' << destination;
}

bool OpalManager::AddRouteEntry(const PString& entryText)
{
  // Splits at the first '=', so a destination may contain '=' but a pattern may not.
  // "pc:.*=sip:<da>" gives the pattern "pc:.*" and the destination "sip:<da>".
  PINDEX equals = entryText.Find('=');
  if (equals == P_MAX_INDEX)
    return false;
  PString pattern = entryText.Left(equals).Trim();
  PString destination = entryText.Mid(equals + 1).Trim();
  if (pattern.IsEmpty() || destination.IsEmpty())
    return false;
  // The expression is compiled and checked before routeMutex is taken, so a bad pattern never
  // enters the table.
  RouteEntry entry(pattern, destination);
  if (!entry.regex.IsValid()) {
    PTRACE(2, "OpalMan\tBad route pattern \"" << pattern << '"');
    return false;
  }
  PWaitAndSignal m(routeMutex);
  routeTable.push_back(entry);
  return true;
}

bool OpalManager::SetRouteTable(const PStringArray& entries)
{
  {
    PWaitAndSignal m(routeMutex);
    // The old table is dropped even if some new entries turn out bad. Good entries are still
    // added, and false reports that at least one was refused. AddRouteEntry takes the lock itself.
    routeTable.clear();
  }
  bool ok = true;
  for (const PString& entryText : entries)
    if (!AddRouteEntry(entryText))
      ok = false;
  return ok;
}

std::vector<OpalManager::RouteEntry> OpalManager::GetRouteTable() const
{
  PWaitAndSignal m(routeMutex);
  return routeTable;
}

PString OpalManager::OnRouteConnection(OpalConnection& connection)
{
  return ApplyRouteTable(connection.GetEndPoint().GetPrefixName(), connection.GetDestinationAddress());
}

PString OpalManager::ApplyRouteTable(const PString& source, const PString& destinationAddress) const
{
  // Example: source "pc" and address "100" give "pc:100". The entry "pc:1.*=sip:<da>" matches and
  // yields "sip:100".
  PString search = source + ":" + destinationAddress;
  PWaitAndSignal m(routeMutex);
  // Table order is priority: the first match ends the search.
  for (const RouteEntry& entry : routeTable) {
    if (entry.regex.MatchesAll(search)) {
      PString destination = entry.destination;
      // Every <da> is replaced, in a copy, so the entry stays usable for the next call.
      destination.Replace("<da>", destinationAddress, true);
      return destination;
    }
  }
  // An empty result makes OnIncomingConnection refuse the connection.
  return PString();
}

// ---------------------------------------------------------------------------
// Settings

void OpalManager::SetAudioJitterDelay(unsigned minDelay, unsigned maxDelay)
{
  // Limits given in the wrong order are swapped, not refused: 200 and 50 become 50 to 200.
  if (maxDelay < minDelay)
    std::swap(minDelay, maxDelay);
  minAudioJitterDelay = minDelay;
  maxAudioJitterDelay = maxDelay;
}

PStringArray OpalManager::GetMediaFormatOrder() const
{
  PWaitAndSignal m(settingsMutex);
  return mediaFormatOrder;
}

void OpalManager::SetMediaFormatOrder(const PStringArray& order)
{
  PWaitAndSignal m(settingsMutex);
  mediaFormatOrder = order;
}

PStringArray OpalManager::GetMediaFormatMask() const
{
  PWaitAndSignal m(settingsMutex);
  return mediaFormatMask;
}

void OpalManager::SetMediaFormatMask(const PStringArray& mask)
{
  PWaitAndSignal m(settingsMutex);
  mediaFormatMask = mask;
}

void OpalManager::PortInfo::Set(unsigned newBase, unsigned newMax, unsigned range, unsigned dflt)
{
  // A zero base selects the default and discards the given maximum. With range 199 and default
  // 5000, Set(0, 7000) gives 5000 to 5199.
  if (newBase == 0) {
    newBase = dflt;
    newMax = dflt == 0 ? 0 : dflt + range;
  }
  // A maximum below the base counts as not given: base 6000 with maximum 0 and range 199 becomes
  // 6000 to 6199.
  if (newMax < newBase)
    newMax = newBase + range;
  // Ports end at 65535, so base 65500 with range 99 is cut to 65535 instead of 65599.
  if (newMax > 65535)
    newMax = 65535;
  base = newBase;
  max = newMax;
}

void OpalManager::SetTCPPorts(unsigned tcpBase, unsigned tcpMax)
{
  tcpPorts.Set(tcpBase, tcpMax, 99, 0);
}

void OpalManager::SetUDPPorts(unsigned udpBase, unsigned udpMax)
{
  udpPorts.Set(udpBase, udpMax, 99, 0);
}

void OpalManager::SetRtpIpPorts(unsigned rtpIpBase, unsigned rtpIpMax)
{
  rtpIpPorts.Set(rtpIpBase, rtpIpMax, 199, 5000);
}
