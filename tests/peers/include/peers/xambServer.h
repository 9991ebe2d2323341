// A scripted fake of the server at the far end of the panel's data channel,
// for tests and the demo to log a panel in against: the data protocol's
// script (XambScript: its answers, builders and recording) on the panel's
// IAX2 data link.
//
// A panel under test places its call to an AnsweringSide<XambServer>
// (loopbackCall.h) on loopback, with iax2test::CallString(side.Port(),
// iax2test::kKey); LoopbackCall joins it to a recording panel for the
// protocol's own tests.
#pragma once

#include <peers/peerEndpoint.h>
#include <peers/xambScript.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace peers {

class XambServer : public PeerEndpoint {
 public:
  using Handler = std::function<void(XambServer& server, CDataConnection& link, const PanelRequest& request)>;

  explicit XambServer(const HdlcLinkSettings& settings = HdlcLinkSettings());

  void SetScript(const LoginScript& script) { m_script.SetScript(script); }
  LoginScript GetScript() { return m_script.GetScript(); }
  /// Without answering the server only records (no greeting either).
  void SetAnswering(bool answering) { m_script.SetAnswering(answering); }
  /// Replaces the answer to requests with this id.
  void OnRequest(WORD id, Handler handler);

  /// One message to the panel, from the server (or from another panel, for
  /// invitations and chat) to the panel's address.
  bool Send(const PBYTEArray& message, uint64_t source = xamb::kServerAddress);
  /// A message on a given link (inside a handler).
  bool Send(CDataConnection& link, const PBYTEArray& message, uint64_t source = xamb::kServerAddress);

  std::vector<PanelRequest> Requests() { return m_script.Requests(); }
  std::vector<WORD> RequestIds() { return m_script.RequestIds(); }
  size_t RequestCount() { return m_script.RequestCount(); }
  bool WaitForRequests(size_t count, int ms = 10000) { return m_script.WaitForRequests(count, ms); }
  /// Waits for a request with this id; the last one with it, or none.
  bool WaitForRequest(WORD id, PanelRequest* request = nullptr, int ms = 10000)
  {
    return m_script.WaitForRequest(id, request, ms);
  }
  void ClearRequests() { m_script.ClearRequests(); }

  /// The standard answer to a request.
  void Answer(CDataConnection& link, const PanelRequest& request);

 protected:
  void OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length) override;
  void OnLinkUp(CDataConnection& connection) override;

 private:
  // The script's frames on one data connection.
  class LinkSink : public FrameSink {
   public:
    explicit LinkSink(CDataConnection& connection) : m_connection(connection) {}
    int SendFrame(const BYTE* bytes, int length) override;
    CDataConnection& Connection() const { return m_connection; }

   private:
    CDataConnection& m_connection;
  };

  XambScript m_script;
};

}  // namespace peers
