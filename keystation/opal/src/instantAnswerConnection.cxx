#include <mediaengine/instantAnswerConnection.h>

#include <basekit/fcLogger.h>

#include <opal/call.h>

InstantAnswerConnection::InstantAnswerConnection(OpalCall& call, OpalEndPoint& ep, const PString& token,
                                                 const LogTexts& texts)
    : OpalConnection(call, ep, token), texts(texts)
{}

void InstantAnswerConnection::InitiateCall()
{
  FCLOG(4, texts.initiate);
  phase = SetUpPhase;
  if (!OnIncomingConnection()) {
    Release(EndedByCallerAbort);
    return;
  }
  PSafePtr<OpalConnection> other = ownerCall.GetOtherPartyConnection(*this);
  FCLOG(texts.routedLevel, texts.routed << (other != nullptr ? other->GetToken() : PString()) << " for " << *this);
  if (!ownerCall.OnSetUp(*this))
    Release(EndedByNoAccept);
}

void InstantAnswerConnection::AcceptIncoming()
{
  FCLOG(8, texts.accept);
  // Only an alerting connection answers (the phase changes in one step).
  Phases alerting = AlertingPhase;
  if (phase.compare_exchange_strong(alerting, ConnectedPhase))
    OnConnected();
}

bool InstantAnswerConnection::SetUpConnection()
{
  FCLOG(4, texts.setUp);
  if (ownerCall.GetOtherPartyConnection(*this) == nullptr) {
    FCLOG(4, "Connection is being deleted");
    return false;
  }
  phase = AlertingPhase;
  OnAlerting();
  AcceptIncoming();
  return true;
}

bool InstantAnswerConnection::OnIncomingConnection()
{
  if (!OpalConnection::OnIncomingConnection())
    return false;
  FCLOG(4, texts.incoming << GetRemotePartyName() << ")");
  return true;
}

bool InstantAnswerConnection::SetAlerting(const PString& calleeName, bool)
{
  FCLOG(8, texts.alerting << calleeName << ")");
  phase = AlertingPhase;
  SetRemotePartyName(calleeName);
  return true;
}

bool InstantAnswerConnection::SetConnected()
{
  FCLOG(8, texts.connected);
  if (GetMediaStreamCount() > 1) {
    phase = EstablishedPhase;
    OnEstablished();
  } else {
    phase = ConnectedPhase;
  }
  return true;
}

bool InstantAnswerConnection::OnOpenMediaStream(OpalMediaStream& stream)
{
  FCLOG(4, texts.openStream);
  return OpalConnection::OnOpenMediaStream(stream);
}

void InstantAnswerConnection::OnReleased()
{
  FCLOG(8, texts.released);
  OpalConnection::OnReleased();
}
