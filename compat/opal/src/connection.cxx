/*
 * Takes one party of a call through its phases and owns its media streams. The phase rises to
 * ConnectedPhase, then to EstablishedPhase when media is open, and Release moves it to
 * ReleasingPhase from any earlier phase. The one thread that wins that last step starts a release
 * thread, which closes the streams and then tells the endpoint. Streams are opened and closed
 * under the call's mediaMutex, while the stream list has a short lock of its own. The connection
 * holds a reference to its call from construction to destruction.
 */
#include <opal/call.h>
#include <opal/connection.h>
#include <opal/endpoint.h>
#include <opal/manager.h>
#include <opal/patch.h>
#include <opal/transcoders.h>

#include "opal_internal.h"

#include <algorithm>
#include <ostream>

// ---------------------------------------------------------------------------
// OpalMediaStreamList

PINDEX OpalMediaStreamList::GetSize() const
{
  PWaitAndSignal m(m_mutex);
  return static_cast<PINDEX>(m_streams.size());
}

// An index out of range gives nullptr. The list lock is gone on return, so the pointer is good
// only while the owning connection keeps the stream.
OpalMediaStream* OpalMediaStreamList::GetAt(PINDEX i) const
{
  PWaitAndSignal m(m_mutex);
  return i >= 0 && static_cast<size_t>(i) < m_streams.size() ? m_streams[static_cast<size_t>(i)] : nullptr;
}

void OpalMediaStreamList::Append(OpalMediaStream* stream)
{
  PWaitAndSignal m(m_mutex);
  // A null stream or one already listed is ignored. A duplicate would be deleted twice when the
  // connection goes.
  if (stream != nullptr && std::find(m_streams.begin(), m_streams.end(), stream) == m_streams.end())
    m_streams.push_back(stream);
}

bool OpalMediaStreamList::Remove(OpalMediaStream* stream)
{
  PWaitAndSignal m(m_mutex);
  auto it = std::find(m_streams.begin(), m_streams.end(), stream);
  if (it == m_streams.end())
    return false;
  m_streams.erase(it);
  return true;
}

OpalMediaStream* OpalMediaStreamList::Find(unsigned sessionID, bool source) const
{
  PWaitAndSignal m(m_mutex);
  for (OpalMediaStream* s : m_streams)
    if (s->GetSessionID() == sessionID && s->IsSource() == source)
      return s;
  return nullptr;
}

bool OpalMediaStreamList::HasSourceAndSink() const
{
  PWaitAndSignal m(m_mutex);
  bool source = false, sink = false;
  // The conditional picks which of the two flags to set, so one pass finds both directions.
  for (OpalMediaStream* s : m_streams)
    (s->IsSource() ? source : sink) = true;
  return source && sink;
}

// A copy lets the caller close streams without holding the list lock. The streams still belong to
// the connection.
std::vector<OpalMediaStream*> OpalMediaStreamList::Snapshot() const
{
  PWaitAndSignal m(m_mutex);
  return m_streams;
}

// Empties the list in one step, and the caller takes over the deletion of the streams.
std::vector<OpalMediaStream*> OpalMediaStreamList::TakeAll()
{
  PWaitAndSignal m(m_mutex);
  std::vector<OpalMediaStream*> taken;
  taken.swap(m_streams);
  return taken;
}

// ---------------------------------------------------------------------------
// OpalConnection

OpalConnection::OpalConnection(OpalCall& call, OpalEndPoint& ep, const PString& token)
    : ownerCall(call), endpoint(ep), callToken(token)
{
  localPartyName = ep.GetDefaultLocalPartyName();
  // The call lives at least as long as its connections.
  callReferenced = ownerCall.SafeReference();
  // From here other threads can find this connection through the call, before a derived
  // constructor has run. Snapshots taken with onlyReady skip it until its endpoint lists the
  // token.
  ownerCall.AddConnection(this);
  PTRACE(4, "OpalCon\tCreated connection " << callToken);
}

OpalConnection::~OpalConnection()
{
  // Leaving the call comes first, so that no new snapshot can pick up a connection that is being
  // destroyed.
  ownerCall.RemoveConnection(this);
  {
    // The call's media lock is released before the call reference goes:
    // the last reference lets the sweeper delete the call and its lock.
    PWaitAndSignal media(ownerCall.mediaMutex);
    for (OpalMediaStream* stream : mediaStreams.TakeAll()) {
      stream->Close();
      delete stream;
    }
  }
  PTRACE(4, "OpalCon\tDestroyed connection " << callToken);
  // Given back only if the constructor obtained it, which keeps the call's reference count
  // balanced.
  if (callReferenced)
    ownerCall.SafeDereference();
}

void OpalConnection::PrintOn(std::ostream& strm) const
{
  strm << callToken;
}

bool OpalConnection::OnIncomingConnection()
{
  bool ok = endpoint.OnIncomingConnection(*this);
  // A clear that came while this connection was being made could not
  // release it yet: finish it now that it exists.
  if (ownerCall.IsClearing())
    ownerCall.Clear(ownerCall.GetCallEndReason());
  return ok;
}

void OpalConnection::OnAlerting()
{
  endpoint.OnAlerting(*this);
}

OpalConnection::AnswerCallResponse OpalConnection::OnAnswerCall(const PString& callerName)
{
  return endpoint.OnAnswerCall(*this, callerName);
}

// Only a denial has an effect here; any other response leaves the connection as it is.
void OpalConnection::AnsweringCall(AnswerCallResponse response)
{
  if (response == AnswerCallDenied)
    Release(EndedByAnswerDenied);
}

void OpalConnection::OnConnected()
{
  Phases p = phase;
  // A failed exchange reloads p, so the loop ends once this thread has stored the phase or another
  // has moved it to ConnectedPhase or beyond. A phase that a release has already raised is never
  // lowered.
  while (p < ConnectedPhase && !phase.compare_exchange_weak(p, ConnectedPhase)) {
  }
  endpoint.OnConnected(*this);
}

void OpalConnection::OnEstablished()
{
  endpoint.OnEstablished(*this);
}

void OpalConnection::ClearCall(CallEndReason reason)
{
  // Recorded on this connection first, so that it keeps this reason even if the call already holds
  // an earlier one.
  SetCallEndReason(reason);
  ownerCall.Clear(reason);
}

// Returns at once, and the work is done on a thread of its own. Of several callers one gets past
// the loop; the rest see ReleasingPhase or later and leave.
void OpalConnection::Release(CallEndReason reason)
{
  // Lock-free test-and-set of the phase, so that a thread holding a read lock
  // on this connection may release it without deadlocking on the write lock.
  Phases p = phase;
  do {
    if (p >= ReleasingPhase) {
      PTRACE(4, "OpalCon\tAlready released " << *this);
      return;
    }
  } while (!phase.compare_exchange_weak(p, ReleasingPhase));

  SetCallEndReason(reason);
  PTRACE(3, "OpalCon\tReleasing " << *this << " reason " << static_cast<int>(reason));
  // This reference keeps the connection alive for the new thread, which gives it back in
  // OnReleaseThreadMain. If it is refused, no thread is started.
  if (!SafeReference())
    return;
  PThread::Create(PCREATE_NOTIFIER(OnReleaseThreadMain), 0, PThread::AutoDeleteThread, PThread::NormalPriority,
                  "OnRelease:%x", 10000);
}

void OpalConnection::OnReleaseThreadMain(PThread&, INT)
{
  // Fetched before the reference is given back: endpoint is a member of this connection and cannot
  // be read after that, yet the thread count still has to be lowered.
  OpalManager& manager = endpoint.GetManager();
  manager.releaseThreads++;
  OnReleased();
  // After this the connection may be deleted at any moment.
  SafeDereference();
  manager.releaseThreads--;
}

void OpalConnection::OnReleased()
{
  PTRACE(3, "OpalCon\tOnReleased " << *this);
  // The streams are closed before the phase says released and before the endpoint drops the token,
  // so whoever is told of the release finds no open media.
  CloseMediaStreams();
  phase = ReleasedPhase;
  endpoint.OnReleased(*this);
}

void OpalConnection::SetCallEndReason(CallEndReason reason)
{
  // NumCallEndReasons means that none is set, and passing it in changes nothing.
  CallEndReason unset = NumCallEndReasons;
  // The call keeps the first reason any of its parties recorded.
  if (reason != NumCallEndReasons && callEndReason.compare_exchange_strong(unset, reason))
    ownerCall.SetCallEndReason(reason);
}

PString OpalConnection::GetDestinationAddress()
{
  return "*";
}

void OpalConnection::AdjustMediaFormats(OpalMediaFormatList& mediaFormats) const
{
  endpoint.AdjustMediaFormats(*this, mediaFormats);
}

bool OpalConnection::OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats, unsigned sessionID)
{
  // A source already open for this session counts as success, so repeated calls do not add a
  // second one.
  if (GetMediaStream(sessionID, true) != nullptr)
    return true;

  OpalMediaFormat sourceFormat, sinkFormat;
  // Only sourceFormat is used here. OpenSinkMediaStream chooses the sink format again, starting
  // from the format the source really has.
  if (!OpalTranscoder::SelectFormats(sessionID, GetMediaFormats(), mediaFormats, sourceFormat, sinkFormat)) {
    PTRACE(2,
           "OpalCon\tNo format for source of session " << sessionID << " on " << *this << ": own " << GetMediaFormats()
                                                       << ", sink " << mediaFormats);
    return false;
  }

  OpalMediaStream* stream = CreateMediaStream(sourceFormat, sessionID, true);
  if (stream == nullptr)
    return false;
  if (!stream->Open() || !OnOpenMediaStream(*stream)) {
    // The stream must leave the list before it is deleted, or the destructor would delete it
    // again. Removing one that was never listed does no harm.
    mediaStreams.Remove(stream);
    stream->Close();
    delete stream;
    return false;
  }
  return true;
}

OpalMediaStream* OpalConnection::OpenSinkMediaStream(OpalMediaStream& source)
{
  unsigned sessionID = source.GetSessionID();
  OpalMediaFormat sourceFormat, sinkFormat;
  // The source's format is the only candidate on that side, so the sink gets the same format or
  // one that registered transcoders can reach from it. With a PCM16 source and a party offering
  // only G.711, the sink is G.711 if a transcoder for that pair is registered.
  if (!OpalTranscoder::SelectFormats(sessionID, OpalMediaFormatList(source.GetMediaFormat()), GetMediaFormats(),
                                     sourceFormat, sinkFormat)) {
    PTRACE(2, "OpalCon\tNo format for sink of " << source.GetMediaFormat() << " on " << *this);
    return nullptr;
  }

  OpalMediaStream* stream = CreateMediaStream(sinkFormat, sessionID, false);
  if (stream == nullptr)
    return nullptr;
  if (!stream->Open() || !OnOpenMediaStream(*stream)) {
    mediaStreams.Remove(stream);
    stream->Close();
    delete stream;
    return nullptr;
  }
  return stream;
}

// The caller owns the new stream until OnOpenMediaStream lists it. Both callers take nullptr as a
// failure to open.
OpalMediaStream* OpalConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                                   bool isSource)
{
  return new OpalNullMediaStream(mediaFormat, sessionID, isSource);
}

bool OpalConnection::OnOpenMediaStream(OpalMediaStream& stream)
{
  if (!endpoint.OnOpenMediaStream(*this, stream))
    return false;
  mediaStreams.Append(&stream);
  // With both directions open the party is established at once. One that has a single direction is
  // handled at the end of OpalCall::OnConnected. The exchange makes sure that only one of the two
  // calls OnEstablished.
  if (mediaStreams.HasSourceAndSink()) {
    Phases connected = ConnectedPhase;
    if (phase.compare_exchange_strong(connected, EstablishedPhase))
      OnEstablished();
  }
  return true;
}

void OpalConnection::OnClosedMediaStream(const OpalMediaStream& stream)
{
  endpoint.OnClosedMediaStream(stream);
}

void OpalConnection::OnPatchMediaStream(bool, OpalMediaPatch&) {}

void OpalConnection::CloseMediaStreams()
{
  std::vector<OpalMediaStream*> closed;
  {
    // Sources first, so that the patches reading them stop before any sink goes.
    PWaitAndSignal media(ownerCall.mediaMutex);
    std::vector<OpalMediaStream*> streams = mediaStreams.Snapshot();
    // The partition is stable, so order is kept within each group: sink 1, source 1, sink 2
    // becomes source 1, sink 1, sink 2.
    std::stable_partition(streams.begin(), streams.end(), [](OpalMediaStream* s) { return s->IsSource(); });
    for (OpalMediaStream* stream : streams) {
      // Streams already closed are passed over, so a second call neither closes them again nor
      // reports them again.
      if (stream->IsOpen()) {
        stream->Close();
        closed.push_back(stream);
      }
    }
  }
  // Told outside the media lock; the streams themselves live until the
  // connection is deleted.
  for (OpalMediaStream* stream : closed)
    OnClosedMediaStream(*stream);
}

bool OpalConnection::SendUserInputString(const PString&)
{
  return false;
}

bool OpalConnection::SendUserInputTone(char, unsigned)
{
  return false;
}

void OpalConnection::OnUserInputString(const PString& value)
{
  endpoint.OnUserInputString(*this, value);
}

// Defines a getter and setter that share partyMutex. The getter returns a copy, so the caller can
// use the text after the lock is released.
#define OPAL_PARTY_ACCESSORS(Name, member)             \
  PString OpalConnection::Get##Name() const            \
  {                                                    \
    PWaitAndSignal m(partyMutex);                      \
    return member;                                     \
  }                                                    \
  void OpalConnection::Set##Name(const PString& value) \
  {                                                    \
    PWaitAndSignal m(partyMutex);                      \
    member = value;                                    \
  }

OPAL_PARTY_ACCESSORS(LocalPartyName, localPartyName)
OPAL_PARTY_ACCESSORS(RemotePartyName, remotePartyName)
OPAL_PARTY_ACCESSORS(RemotePartyNumber, remotePartyNumber)
OPAL_PARTY_ACCESSORS(RemotePartyAddress, remotePartyAddress)
OPAL_PARTY_ACCESSORS(RemotePartyURL, remotePartyURL)
OPAL_PARTY_ACCESSORS(RemoteApplication, remoteApplication)
OPAL_PARTY_ACCESSORS(CalledPartyName, calledPartyName)
OPAL_PARTY_ACCESSORS(CalledPartyNumber, calledPartyNumber)
OPAL_PARTY_ACCESSORS(DisplayName, displayName)

PTime OpalConnection::GetConnectedTime() const
{
  PWaitAndSignal m(partyMutex);
  return connectedTime;
}

void OpalConnection::SetConnectedTime(const PTime& t)
{
  PWaitAndSignal m(partyMutex);
  connectedTime = t;
}

// Joins prefix and local name, so "sip" and "alice" give "sip:alice". The name is read through its
// getter, which takes partyMutex.
PString OpalConnection::GetLocalPartyURL() const
{
  return endpoint.GetPrefixName() + ":" + GetLocalPartyName();
}
