/*
 * Ties an HDLC data connection to the IAX2 call that carries it. The connection copies the
 * endpoint's link settings when it is built and hands them to the channel it creates. A lost link
 * ends in OnDisconnected, which clears the call before the base class handles the event.
 */
#include <iax2/data/iax2DataConnection.h>
#include <iax2/data/iax2DataEndpoint.h>
#include <iax2/data/iax2Packetizer.h>

#include <iax2/calls/iax2Connection.h>
#include <iax2/calls/iax2ConnectionProcessor.h>

#include <basekit/fcLogger.h>

Iax2DataConnection::Iax2DataConnection(Iax2DataEndpoint& endpoint, const PString& token, XambIAX2Connection& connection)
    : CDataConnection(endpoint, token),
      m_iax2Connection(&connection, PSafeReference),
      m_linkSettings(endpoint.GetLinkSettings())
{}

Iax2DataConnection::~Iax2DataConnection()
{
  // The link threads end before the IAX2 connection is let go.
  m_channel.reset();
  FCLOG(32, "Iax2DataConnection: Destroyed.");
}

CDataChannel* Iax2DataConnection::CreateChannel()
{
  return new Iax2DataChannel(*this, m_linkSettings);
}

void Iax2DataConnection::OnDisconnected()
{
  XambIAX2Connection* call = m_iax2Connection.GetObject();
  // Iax2DataEndpoint::OnReleased also leads here, so a call that is already terminating must not
  // be cleared a second time. A call without a processor is left alone too.
  if (call != nullptr && call->GetProcessor() != nullptr && !call->GetProcessor()->IsTerminating()) {
    FCLOG(8, "Iax2DataConnection::OnDisconnected(): Terminating call with token(" << call->GetCallToken() << ")...");
    call->ClearCall(OpalConnection::EndedByLocalUser);
  } else {
    FCLOG(8,
          "Iax2DataConnection::OnDisconnected(): Call with token("
              << (call != nullptr ? call->GetCallToken() : PString("?")) << ") is already terminating...");
  }
  CDataConnection::OnDisconnected();
}
