#include <peers/mediaPeer.h>

#include <peers/peerKeys.h>

#include <xamb/xambProtocol.h>

#include <basekit/fcLogger.h>

using namespace xamb;

namespace peers {

namespace {

std::unique_ptr<XambServer> MakeServer(const MediaPeerSettings& settings)
{
  auto server = std::make_unique<XambServer>(settings.link);
  server->SetScript(MediaPeer::Script(settings));
  return server;
}

// The pushes that follow the conference list, as the demo contact would
// cause them.
void PushAfterConferences(XambServer& server, CDataConnection& link)
{
  const std::string conference = std::to_string(MediaPeer::kConferenceId);
  const std::string contact = std::to_string(MediaPeer::kContactId);
  server.Send(link,
              CKxMsgStr(CMD_UPDATE_CONF_PARTICIPANT,
                        PString("confid=" + conference + ";type=2;participantId=9;displayname=Line 1;status=2"))
                  .GetData());
  server.Send(
      link,
      CKxMsgStr(CMD_USER_STATUS_UPDATE, PString("type=1;id=" + contact + ";status=1;ivp=1:2:3:5;talking=0")).GetData());
  server.Send(link,
              CKxMsgStr(CMD_CHAT_MESSAGE,
                        PString("cid=" + contact + ";uname=ann;TxtMessage=" + std::string(MediaPeer::kWelcome)))
                  .GetData(),
              MediaPeer::kContactAddress);
  server.Send(link, CKxMsgStr(CMD_CONF_INVITE, PString("uname=ann;cid=" + conference)).GetData(),
              MediaPeer::kContactAddress);
}

}  // namespace

LoginScript MediaPeer::Script(const MediaPeerSettings& settings)
{
  LoginScript script = LoginScript::Standard();
  script.partitions.clear();
  script.preferences = "dname=" + settings.displayName + ";codec=" + settings.codecFamily;
  script.conferences = {
      {kConferenceId, "name=Studio;keyname=ST;ifb=0;permissions=2;desc=Studio A", "talk-monitor"},
      {kTalkOnlyConferenceId, "name=Announce;keyname=AN;ifb=0;permissions=3;desc=Announcements", "talk"}};
  script.contacts = {"id=" + std::to_string(kContactId) +
                     ";uname=ann;dname=Ann;keyname=ANN;cgid=5;ivp=1:2:3:5;status=4;mode=0"};
  // Channel 300 on port 0 of the trunk host's interface, both ways: the
  // panel connects each direction as a port of its own.
  const std::string channel = "loginName=line1;loginPassword=line-Pa55:w0rd;displayName=Line 1;keyname=L1;portIndex=0";
  // Channel 301 on output port 1 (input port 1 carries none), its log-in
  // name and password outside ASCII.
  const std::string second = "loginName=" + std::string(kSecondChannelUser) +
      ";loginPassword=" + kSecondChannelPassword + ";displayName=Line 2;keyname=L2;portIndex=1";
  script.channelConfigurations = {{300, channel + ";direction=1", "in"},
                                  {300, channel + ";direction=2", "out"},
                                  {301, second + ";direction=2", "out"}};
  // Channel 301 is available to the user beside the standard script's 300:
  // the panel removes the port configuration of a channel that is not once
  // its connection has ended.
  script.availableChannels.push_back(
      {301, "displayName=Line 2;direction=2;status=1;master_id=7;master_dname=op;extraParam=x", "out"});
  script.altHost = settings.matrixAddress;
  script.altUser = settings.matrixAddress.empty() ? std::string() : settings.matrixUser;
  script.altPassword = settings.matrixAddress.empty() ? std::string() : settings.matrixPassword;
  return script;
}

MediaPeer::MediaPeer(const MediaPeerSettings& settings)
    : m_server(nullptr), m_media(PString(), [&] {
        auto server = MakeServer(settings);
        m_server = server.get();
        return server;
      }())
{
  const std::string secret = settings.secret;
  m_media.SetKeySource([secret](int sourceCallNumber) {
    PStringArray keys;
    keys.AppendString(PString(CallKey(secret, sourceCallNumber)));
    return keys;
  });
  m_media.GetIax2Endpoint().SetListenAddress(settings.listenAddress);
  m_media.SetJitterMinimum(settings.jitterMinimum);

  // A chat message goes back to the panel as the demo contact's answer: its
  // text (the last field) under the contact's id and name.
  m_server->OnRequest(CMD_CHAT_MESSAGE, [](XambServer& server, CDataConnection& link, const PanelRequest& request) {
    FCLOG(4, "[PEER][MEDIA]chat message echoed");
    const std::string text(request.Text());
    const size_t at = text.find("TxtMessage=");
    const std::string message = at == std::string::npos ? std::string() : text.substr(at + 11);
    server.Send(
        link,
        CKxMsgStr(CMD_CHAT_MESSAGE, PString("cid=" + std::to_string(kContactId) + ";uname=ann;TxtMessage=" + message))
            .GetData(),
        request.destination);
  });
  // The news follows the conference list, and the contact list as well: a
  // status for a contact the panel has not listed yet is only logged there.
  m_server->OnRequest(CMD_GET_CONFS, [this](XambServer& server, CDataConnection& link, const PanelRequest& request) {
    server.Answer(link, request);
    if (!Answered(std::string(link.GetToken()), true)) {
      FCLOG(4, "[PEER][MEDIA]conference list sent, the demo contact's news waits for the contact list's answer");
      return;
    }
    FCLOG(4, "[PEER][MEDIA]conference list sent, pushing the demo contact's news");
    PushAfterConferences(server, link);
  });
  m_server->OnRequest(CMD_GET_CONTACT_LIST,
                      [this](XambServer& server, CDataConnection& link, const PanelRequest& request) {
                        server.Answer(link, request);
                        if (!Answered(std::string(link.GetToken()), false))
                          return;
                        FCLOG(4, "[PEER][MEDIA]contact list sent, pushing the demo contact's news");
                        PushAfterConferences(server, link);
                      });
}

bool MediaPeer::Answered(const std::string& token, bool conferences)
{
  TsaLockGuard lock(m_listsLock);
  ListsAnswered& lists = m_lists[token];
  if (conferences)
    lists.newsDue = true;
  else
    lists.contacts = true;
  if (!lists.contacts || !lists.newsDue)
    return false;
  lists.newsDue = false;
  return true;
}

bool MediaPeer::Start()
{
  return m_media.Start();
}

}  // namespace peers
