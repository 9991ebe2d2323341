/*
 * Passes the events of its connections on to the manager and looks up active connections by token.
 * Most handlers forward their arguments unchanged; OnReleased first takes the connection out of
 * connectionsActive. That list also tells OpalCall which parties are ready to be released.
 */
#include <opal/endpoint.h>
#include <opal/manager.h>

#include "opal_internal.h"

#include <ostream>

OpalEndPoint::OpalEndPoint(OpalManager& mgr, const PCaselessString& prefix, unsigned attributes)
    : manager(mgr), prefixName(prefix), attributeBits(attributes), defaultLocalPartyName(mgr.GetDefaultUserName())
{
  manager.AttachEndPoint(this);
  PTRACE(3, "OpalEP\tCreated endpoint: " << prefixName);
}

OpalEndPoint::~OpalEndPoint()
{
  manager.DetachEndPoint(this);
  PTRACE(3, "OpalEP\tDeleted endpoint: " << prefixName);
}

void OpalEndPoint::PrintOn(std::ostream& strm) const
{
  strm << prefixName;
}

bool OpalEndPoint::OnIncomingConnection(OpalConnection& connection)
{
  return manager.OnIncomingConnection(connection);
}

void OpalEndPoint::OnAlerting(OpalConnection& connection)
{
  manager.OnAlerting(connection);
}

OpalConnection::AnswerCallResponse OpalEndPoint::OnAnswerCall(OpalConnection& connection, const PString& caller)
{
  return manager.OnAnswerCall(connection, caller);
}

void OpalEndPoint::OnConnected(OpalConnection& connection)
{
  manager.OnConnected(connection);
}

void OpalEndPoint::OnEstablished(OpalConnection& connection)
{
  manager.OnEstablished(connection);
}

void OpalEndPoint::OnReleased(OpalConnection& connection)
{
  // The token goes before the manager is told, so a call that releases its remaining parties no
  // longer sees this one as ready. The release thread's reference keeps the connection valid for
  // the next line.
  connectionsActive.RemoveAt(connection.GetToken());
  manager.OnReleased(connection);
}

void OpalEndPoint::AdjustMediaFormats(const OpalConnection& connection, OpalMediaFormatList& mediaFormats) const
{
  manager.AdjustMediaFormats(connection, mediaFormats);
}

bool OpalEndPoint::OnOpenMediaStream(OpalConnection& connection, OpalMediaStream& stream)
{
  return manager.OnOpenMediaStream(connection, stream);
}

void OpalEndPoint::OnClosedMediaStream(const OpalMediaStream& stream)
{
  manager.OnClosedMediaStream(stream);
}

void OpalEndPoint::OnUserInputString(OpalConnection& connection, const PString& value)
{
  manager.OnUserInputString(connection, value);
}

void OpalEndPoint::ClearAllCalls(OpalConnection::CallEndReason reason)
{
  // Walks a list of keys, because releases on other threads remove entries meanwhile; a token
  // already gone gives null and is skipped. Release does not wait, so connections may still be
  // active on return.
  for (const PString& token : connectionsActive.GetKeys()) {
    PSafePtr<OpalConnection> connection = connectionsActive.FindWithLock(token, PSafeReference);
    if (connection != nullptr)
      connection->Release(reason);
  }
}

// Gives a null pointer when no active connection has the token.
PSafePtr<OpalConnection> OpalEndPoint::GetConnectionWithLock(const PString& token, PSafetyMode mode) const
{
  return connectionsActive.FindWithLock(token, mode);
}

PStringList OpalEndPoint::GetAllConnections() const
{
  PStringList tokens;
  for (const PString& token : connectionsActive.GetKeys())
    tokens.AppendString(token);
  return tokens;
}

bool OpalEndPoint::HasConnection(const PString& token) const
{
  return connectionsActive.Contains(token);
}
