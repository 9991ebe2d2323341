// A real panel core with the process's media engine and a recording GUI
// against the log-in peer over verified TLS and the media peer on loopback:
// the server log-in to its end, a log-off and a second log-in in the same
// process, the pushes after the conference list, a lossy path, every step
// with the matrix log-in at the highest trace level without a secret in the
// log, and the level of the echoed tone at the start of each talk spurt.
#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/softPanel.h>

#include <gui/RecordingPanelUI.h>
#include <iax2/calls/iax2ConnectionProcessor.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <panelmodel/uiapi.h>
#include <ptclib/pwavfile.h>
#include <peers/loginPeer.h>
#include <peers/matrixPeer.h>
#include <peers/mediaPeer.h>
#include <peers/peerKeys.h>
#include <peers/serverPeers.h>
#include <testsupport/audioSignals.h>
#include <testsupport/enginePanel.h>
#include <testsupport/soapPeers.h>
#include <testsupport/traceCapture.h>
#include <testsupport/udpRelay.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kRoadsSecret = "road-secret";
constexpr const char* kRoadsHost = "127.0.0.2";
constexpr auto kWait = std::chrono::seconds(20);

// The GUI's requests reach the core as the program's manager forwards them.
class ForwardingUIManager : public CUIApi {
 public:
  explicit ForwardingUIManager(CSoftPanel& core) : m_core(core) {}
  CPanelUI* CreatePanelUI(int) override
  {
    m_gui = new CRecordingPanelUI();
    m_gui->Create(this);
    m_pPanelUI = m_gui;
    return m_pPanelUI;
  }
  CRecordingPanelUI& Gui() { return *m_gui; }
  PString OnGetIVRCallToken() override { return m_core.GetIVRCallToken(); }
  void OnGetPreferences(PString const& token) override { m_core.GetPreferences(token); }
  void OnGetContactGroups(PString const& token) override { m_core.GetContactGroups(token); }
  void OnGetContacts(PString const& token) override { m_core.GetContacts(token); }
  // A talk key's state opens and closes the microphone through this forward.
  void OnForceMute(PString const& token, int force) override { m_core.ForceMute(token, force); }

 private:
  CSoftPanel& m_core;
  CRecordingPanelUI* m_gui = nullptr;
};

// The media engine's threads stop before the process tears its libraries down.
class StopEngineAtExit : public ::testing::Environment {
 public:
  void TearDown() override { CPelmarinOpalManager::ShutdownAtExit(); }
};
const auto* const g_stopEngine = ::testing::AddGlobalTestEnvironment(new StopEngineAtExit);

// The engine, made on first use, carries the panel's data endpoint.
const bool g_panelData = [] {
  CPelmarinOpalManager::SetDataEndpointFactory([] { return new CPanelDataEndPoint(); });
  return true;
}();

class PanelRoads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ("", servers.Start()); }

  // The process's settings on a fresh ini: the peers' addresses, null sound,
  // the matrix peer's network configuration (a matrix log-in that receives
  // another one logs in again).
  void MakeCore(const std::string& mediaServer, bool useMediaIp,
                const std::string& devices = "recordsounddevice=NullAudio.\nplaysounddevice=NullAudio.\n")
  {
    panel = std::make_unique<testsupport::EnginePanel<ForwardingUIManager>>(
        dir,
        testsupport::EnginePanelSettings{
            "[Settings]\n" + devices +
                "ringsounddevice=NullAudio.\n[Quintar Config]\njitter=60-200\nframeSize=16\n"
                "encryption=Disabled\nlossProtectionLevel=0\n",
            servers.LoginServer(), mediaServer, useMediaIp, servers.certificates.CaFile()});
    core = panel->core.get();
    ui = panel->ui.get();
  }

  void TearDown() override
  {
    if (panel != nullptr) {
      EXPECT_TRUE(panel->Release());
      panel.reset();
    }
  }

  CRecordingPanelUI& Gui() { return ui->Gui(); }

  // One log-in to its end: the result, the data link's authentication, the
  // GUI's requests for preferences, groups and contacts, the contacts' end.
  void LogInToTheEnd(size_t round)
  {
    EXPECT_EQ("IVR", std::string(core->Login2IVR("ann", "ann-Pa55", 0)));
    ASSERT_TRUE(Gui().WaitFor("OnReceiveLoginResult", round, kWait));
    const std::vector<std::string> results = Gui().CallsNamed("OnReceiveLoginResult");
    ASSERT_EQ(0U, results.back().rfind("OnReceiveLoginResult(0,130,", 0)) << results.back();
    ASSERT_TRUE(Gui().WaitFor("OnReceiveAuthentication", round, kWait));
    // The GUI asks on a thread of its own, never inside the callback.
    std::thread requests([this] {
      Gui().GetPreferences("IVR");
      Gui().GetContactGroups("IVR");
      Gui().GetContacts("IVR");
    });
    requests.join();
    ASSERT_TRUE(Gui().WaitFor("OnReceivePreferences", round, kWait));
    ASSERT_TRUE(Gui().WaitFor("OnReceiveContactGroup", round, kWait));
    ASSERT_TRUE(Gui().WaitFor("OnReceiveContact", round, kWait));
    for (int i = 0; i < 3000 && core->GetIvrLoginState() != 0; ++i)
      PThread::Sleep(10);
    EXPECT_EQ(0, core->GetIvrLoginState());
    EXPECT_FALSE(core->IsIvrLoginTimerRunning());
    EXPECT_EQ(round, static_cast<size_t>(servers.login.Accepted()));
  }

  peers::ServerPeers servers{kRoadsHost, kRoadsSecret, {{"ann", "ann-Pa55", 77}}};
  peers::MediaPeer& media = servers.media;
  testsupport::TempFolder dir;
  std::unique_ptr<testsupport::EnginePanel<ForwardingUIManager>> panel;
  CSoftPanel* core = nullptr;
  ForwardingUIManager* ui = nullptr;
};

TEST_F(PanelRoads, LogsInLogsOffAndLogsInAgain)
{
  MakeCore("server.invalid:" + std::to_string(media.Port()), false);
  LogInToTheEnd(1);
  // The call is encrypted under the key of its own call number.
  PSafePtr<XambIAX2Connection> far = media.Media().Connection();
  ASSERT_NE(far, nullptr);
  EXPECT_NE(far->GetProcessor()->GetEncryptionInfo(), nullptr);

  core->LogOffIVR(core->GetIVRCallToken(), 0);
  ASSERT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));
  LogInToTheEnd(2);
}

}  // namespace

namespace {

TEST_F(PanelRoads, PushesAfterTheConferenceListReachTheGuiInOrder)
{
  MakeCore("server.invalid:" + std::to_string(media.Port()), false);
  LogInToTheEnd(1);
  ASSERT_TRUE(Gui().WaitFor("OnReceiveInvite", 1, kWait));
  // The participant change reaches the GUI as the conference key's update
  // (the model keeps the participants); then the status, the chat and the
  // invitation, each once and in the order sent.
  const std::string conference = std::to_string(peers::MediaPeer::kConferenceId);
  const std::vector<std::string> calls = Gui().Calls();
  auto first = [&](const std::string& prefix) {
    return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  const auto list = first("OnReceiveConf(," + conference + ",");
  const auto status = first("OnReceiveStatusUpdate(");
  const auto chat = first("OnReceiveChatMsg(");
  const auto invite = first("OnReceiveInvite(");
  ASSERT_NE(list, calls.end()) << ::testing::PrintToString(calls);
  ASSERT_NE(status, calls.end()) << ::testing::PrintToString(calls);
  ASSERT_NE(chat, calls.end()) << ::testing::PrintToString(calls);
  ASSERT_NE(invite, calls.end()) << ::testing::PrintToString(calls);
  EXPECT_NE(std::find_if(list, status,
                         [&](const std::string& c) { return c.rfind("OnUpdateWidget(" + conference + ",", 0) == 0; }),
            status);
  EXPECT_LT(list, status);
  EXPECT_LT(status, chat);
  EXPECT_LT(chat, invite);
  EXPECT_NE(std::string::npos, chat->find(peers::MediaPeer::kWelcome)) << *chat;
  EXPECT_NE(std::string::npos, invite->find("," + conference + ",")) << *invite;
  for (const char* name : {"OnReceiveStatusUpdate", "OnReceiveChatMsg", "OnReceiveInvite"})
    EXPECT_EQ(1U, Gui().CountNamed(name)) << name;
}

}  // namespace

namespace {

// The same log-in with a tenth of the datagrams lost each way between the
// panel and the media server, the media server named by its own address.
TEST_F(PanelRoads, LogsInThroughALossyPath)
{
  peers::MediaPeerSettings settings = peers::MediaPeerOn(kRoadsSecret, kRoadsHost);
  settings.listenAddress = PIPSocket::Address("127.0.0.1");
  peers::MediaPeer lossyMedia(settings);
  ASSERT_TRUE(lossyMedia.Start());
  testsupport::UdpRelay relay(lossyMedia.Port());
  relay.SetLoss(0.10, 0, 0);
  MakeCore("127.0.0.1:" + std::to_string(relay.Port()), true);
  LogInToTheEnd(1);
  EXPECT_NE(lossyMedia.Media().Connection(), nullptr);
  EXPECT_EQ(media.Media().Connection(), nullptr);
}

}  // namespace

namespace {

// Whether the GUI hears a call that begins with prefix and holds piece, in
// the given time.
bool GuiHeard(const CRecordingPanelUI& gui, const std::string& prefix, const std::string& piece,
              std::chrono::milliseconds wait = kWait)
{
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (const std::string& call : gui.Calls())
      if (call.rfind(prefix, 0) == 0 && call.find(piece) != std::string::npos)
        return true;
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server log-in to its end with the pushes after it, a talk key and its
// echo, then the matrix log-in with the credentials the server hands over,
// its greeting and a key press, every log facility at its highest level:
// no password, digest, salt, media key of either call or matrix password
// reaches the log.
TEST_F(PanelRoads, HighestTraceLevelLogsNoSecret)
{
  constexpr const char* kMatrixPassword = "mx-Road-Secret-9";
  peers::MatrixPeerSettings matrixSettings;
  matrixSettings.password = kMatrixPassword;
  peers::MatrixPeer matrix(matrixSettings);
  ASSERT_TRUE(matrix.Start());
  peers::MediaPeer mediaWithMatrix(
      peers::MediaPeerWithMatrix(kRoadsSecret, kRoadsHost, matrixSettings, matrix.LoginPort()));
  ASSERT_TRUE(mediaWithMatrix.Start());

  std::string text;
  std::vector<std::string> found;
  int callNumber = 0;
  {
    testsupport::HighestTraceCapture capture;
    MakeCore("server.invalid:" + std::to_string(mediaWithMatrix.Port()), false);
    LogInToTheEnd(1);
    ASSERT_TRUE(Gui().WaitFor("OnReceiveInvite", 1, kWait));
    const std::string conference = std::to_string(peers::MediaPeer::kConferenceId);
    // The talk key's state comes back from the server.
    core->SetConfUpdate(core->GetIVRCallToken(), peers::MediaPeer::kConferenceId, CON_STATUS_TALKLISTEN);
    ASSERT_TRUE(
        GuiHeard(Gui(), "OnUpdateWidget(" + conference + ",", "," + std::to_string(CON_STATUS_TALKLISTEN) + ","))
        << ::testing::PrintToString(Gui().Calls());

    // The log-in's call number is the one before the next (the matrix
    // log-in takes later ones).
    const uint16_t next = core->NextCallNumber();
    callNumber = next == 1 ? 16382 : next - 1;

    for (int i = 0; i < 2000 && core->IsQuintarEnable() == 0; ++i)
      PThread::Sleep(10);
    ASSERT_EQ(1, core->IsQuintarEnable());
    core->Login2Quintar(0);
    ASSERT_TRUE(GuiHeard(Gui(), "OnReceiveLoginResult(1,153,", ""));
    ASSERT_TRUE(GuiHeard(Gui(), "OnQntHandleTextDataUnicode(", "DIRECTOR"));
    const size_t before = matrix.Controller().ReceivedCount();
    core->SetStatusChanged(core->GetQntCallToken(), 2, 1, 1, "");
    EXPECT_TRUE(matrix.Controller().WaitForReceived(before + 1));
    EXPECT_TRUE(Gui().WaitFor("OnQntHandleIndicationData", 1, kWait));

    core->LogoffQuintar(core->GetQntCallToken());
    core->LogOffIVR(core->GetIVRCallToken(), 0);
    EXPECT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));
    text = capture.Text();
    const std::string user = matrixSettings.user;
    found = capture.Found({"ann-Pa55", peers::Md5Hex(std::string(peers::LoginPeer::kDefaultSalt) + "ann-Pa55"),
                           peers::LoginPeer::kDefaultSalt, peers::CallKey(kRoadsSecret, callNumber), kMatrixPassword,
                           peers::Md5Hex(user + kMatrixPassword)});
  }
  // The capture holds the panel's lines at every level, the media engine's
  // trace among them.
  EXPECT_NE(std::string::npos, text.find("Login2IVR"));
  EXPECT_NE(std::string::npos, text.find("Login2Quintar"));
  EXPECT_EQ(std::vector<std::string>(), found) << "call number " << callNumber;
}

// Talk keys pressed and released in turn, a steady tone at the microphone,
// the media peer's echo recorded at the loudspeaker: after the mute between
// two spurts, the first 40 ms of an echoed spurt come out within a few dB
// of the loudest 20 ms of the 100 ms that follow (its first frame at about
// half the level, the next at it: some 2 dB below over the 40 ms), not
// faint and rising over several frames as when the decoder falls out of
// step with the encoder over the mute. The call runs at the high Speex
// rate: at the low one the codec itself needs several frames to follow a
// change of level.
TEST_F(PanelRoads, EchoedTalkSpurtsStartAtTheirLevel)
{
  const std::string heard = dir.Path() + "/heard.wav";
  MakeCore(
      "server.invalid:" + std::to_string(media.Port()), false,
      "recordsounddevice=tone:1000.\nplaysounddevice=file:" + heard + ".\n[Audio Config]\nBandwidth=2\n[Settings]\n");
  LogInToTheEnd(1);
  ASSERT_TRUE(Gui().WaitFor("OnReceiveInvite", 1, kWait));
  constexpr int kSpurts = 4;
  for (int spurt = 0; spurt < kSpurts; ++spurt) {
    const size_t updates = Gui().CallsNamed("OnUpdateWidget").size();
    core->SetConfUpdate(core->GetIVRCallToken(), peers::MediaPeer::kConferenceId, CON_STATUS_TALKLISTEN);
    ASSERT_TRUE(Gui().WaitFor("OnUpdateWidget", updates + 1, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    core->SetConfUpdate(core->GetIVRCallToken(), peers::MediaPeer::kConferenceId, CON_STATUS_IDLE);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  core->LogOffIVR(core->GetIVRCallToken(), 0);
  ASSERT_TRUE(CPelmarinOpalManager::Instance()->WaitForAllCallsCleared(PTimeInterval(0, 15)));

  std::vector<int16_t> samples;
  PString error;
  ASSERT_TRUE(PWAVFile::LoadSamples(PString(heard.c_str()), 1, 16000, samples, &error)) << error;
  // Each spurt's onset: the first sample above the quiet level after at
  // least 200 ms below it.
  constexpr size_t kFrame = 320, kQuietRun = 3200;
  constexpr int kQuiet = 100;
  std::vector<size_t> onsets;
  size_t quiet = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < kQuiet) {
      ++quiet;
      continue;
    }
    if (quiet >= kQuietRun && i + 7 * kFrame <= samples.size())
      onsets.push_back(i);
    quiet = 0;
  }
  ASSERT_GE(onsets.size(), static_cast<size_t>(kSpurts));
  // The first spurt starts from fresh codec states; the others after a
  // mute. On a loaded machine one spurt now and then starts faint for a
  // cause of its own (a frame late, where the tone stands in the codec's
  // history), while a decoder out of step makes every spurt after a mute
  // start faint: the middle one of them is judged. Each has come out at
  // -2 to 0 dB here, and the middle one at -4 to -8 dB with the muted
  // frames' zeros decoded as Speex bits.
  std::vector<double> starts;
  std::string shown;
  for (size_t spurt = 1; spurt < onsets.size(); ++spurt) {
    const size_t at = onsets[spurt];
    double loudest = 0;
    for (size_t f = 2; f < 7; ++f)
      loudest = std::max(loudest, testsupport::Rms(samples, at + f * kFrame, at + (f + 1) * kFrame));
    const double start = testsupport::Rms(samples, at, at + 2 * kFrame);
    starts.push_back(testsupport::Db(std::pow(start / loudest, 2)));
    shown += " spurt " + std::to_string(spurt) + ": " + std::to_string(start) + " against " + std::to_string(loudest) +
        " (" + std::to_string(starts.back()) + " dB);";
  }
  std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
  EXPECT_GT(starts[starts.size() / 2], -3.0) << shown;
}

}  // namespace
