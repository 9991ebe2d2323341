/*
 * Joins XambScript to a real data link: bytes and link-up events from PeerEndpoint go into the
 * script, and its replies return through a LinkSink around the same connection.
 */
#include <peers/xambServer.h>

#include <iax2/data/iax2DataEndpoint.h>

namespace peers {

XambServer::XambServer(const HdlcLinkSettings& settings) : PeerEndpoint(settings) {}

int XambServer::LinkSink::SendFrame(const BYTE* bytes, int length)
{
  return m_connection.Send(bytes, length);
}

void XambServer::OnRequest(WORD id, Handler handler)
{
  // The script hands its handlers the sink it was given: always a LinkSink here.
  m_script.OnRequest(id,
                     [this, handler = std::move(handler)](XambScript&, FrameSink& link, const PanelRequest& request) {
                       // Turns the script's sink back into the connection, so handlers set here
                       // get the server and its link.
                       handler(*this, static_cast<LinkSink&>(link).Connection(), request);
                     });
}

// Goes to the link that connected last, whereas the overload with a link answers on exactly that
// one.
bool XambServer::Send(const PBYTEArray& message, uint64_t source)
{
  const PBYTEArray frame = Frame(message, source, GetScript().panelAddress);
  return SendBytes(static_cast<const BYTE*>(frame), int(frame.GetSize())) >= 0;
}

bool XambServer::Send(CDataConnection& link, const PBYTEArray& message, uint64_t source)
{
  LinkSink sink(link);
  return m_script.Send(sink, message, source);
}

void XambServer::Answer(CDataConnection& link, const PanelRequest& request)
{
  LinkSink sink(link);
  m_script.Answer(sink, request);
}

void XambServer::OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length)
{
  // The sink lives only for this call, so a handler must not keep it for later.
  LinkSink sink(connection);
  m_script.Receive(sink, bytes, length);
}

void XambServer::OnLinkUp(CDataConnection& connection)
{
  LinkSink sink(connection);
  m_script.LinkUp(sink);
}

}  // namespace peers
