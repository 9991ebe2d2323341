// The trunk host assembled in this process as its program assembles it
// (task steps with the log-in client, the trunk host's IVP manager, its
// presence registry), with a client-event sink of the test's: a channel
// logs in at the log-in peer, calls the IVP peer program, and the peer's
// pushes after the channel's status request (a participant change, a
// contact's status, a chat message and an invitation) reach the sink as
// client events.
#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/manager/trunkhostManager.h>
#include <trunkhost/presence/host/trunkhostPresence.h>
#include <trunkhost/tasks/trunkhostTaskProcessor.h>
#include <trunkhost/trunkhostConfig.h>

#include <peers/loginPeer.h>

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostManagerLoop.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempFolder;
using testsupport::WaitFor;

constexpr const char* kHost = "127.0.0.2";
constexpr const char* kSecret = "events-secret-91d2";
constexpr const char* kChannel = "line1";
constexpr const char* kPassword = "line-Pa55:w0rd";

// What the sink saw, shared with the test (the manager owns the sink).
struct SeenEvents {
  TsaMutex lock;
  std::vector<std::string> lines TSA_GUARDED_BY(lock);

  void Add(const std::string& line)
  {
    TsaLockGuard hold(lock);
    lines.push_back(line);
  }
  bool Has(const std::string& line)
  {
    TsaLockGuard hold(lock);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string All()
  {
    TsaLockGuard hold(lock);
    std::string text;
    for (const std::string& line : lines)
      text += line + "\n";
    return text;
  }
};

// Each client event as one line of its type and values.
class EventSink : public TrunkhostEventListener {
 public:
  explicit EventSink(std::shared_ptr<SeenEvents> seen) : m_seen(std::move(seen)) {}
  void OnEvent(TrunkhostEvent* event) override
  {
    if (auto* e = dynamic_cast<THContactStatusUpdate*>(event))
      m_seen->Add("status " + std::to_string(e->userId) + " " + std::to_string(e->status));
    else if (auto* e = dynamic_cast<THReceivedChatMsg*>(event))
      m_seen->Add("chat " + std::to_string(e->senderId) + " " + e->senderName + ": " + e->text);
    else if (auto* e = dynamic_cast<THReceivedInvite*>(event))
      m_seen->Add("invite " + std::to_string(e->conferenceId) + " from " + e->senderName);
    else if (auto* e = dynamic_cast<THConfParticipantUpdate*>(event))
      m_seen->Add("participant " + std::to_string(e->conferenceId) + " " + std::to_string(e->kind) + " " +
                  std::to_string(e->participantId) + " " + std::to_string(e->status));
    else if (auto* e = dynamic_cast<THDataConnectionReady*>(event))
      m_seen->Add("ready " + std::to_string(e->connectionId));
    else
      m_seen->Add("event " + std::to_string(event->type));
  }

 private:
  std::shared_ptr<SeenEvents> m_seen;
};

std::string IvpPeerProgram()
{
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/ivppeer";
}

// The current folder for the test's life: the trunk host reads "cacert.pem"
// and its files there.
class InFolder {
 public:
  explicit InFolder(const std::string& folder)
  {
    char here[4096] = {};
    if (::getcwd(here, sizeof(here)) != nullptr)
      m_previous = here;
    m_ok = ::chdir(folder.c_str()) == 0;
  }
  ~InFolder()
  {
    if (!m_previous.empty() && ::chdir(m_previous.c_str()) != 0)
      ADD_FAILURE() << "cannot return to " << m_previous;
  }
  bool Ok() const { return m_ok; }

 private:
  std::string m_previous;
  bool m_ok = false;
};

TEST(TrunkhostClientEvents, ThePeersPushesReachTheSink)
{
  TempFolder work;
  testsupport::TestCertificates certificates(kHost);
  ASSERT_TRUE(certificates.Ok());
  ASSERT_TRUE(TempFolder::Write(work.File("cacert.pem"), TempFolder::Read(certificates.CaFile())));
  // In two steps: g++ 12's optimiser sees a bogus overrun in the inlined
  // `std::string(kSecret) + '\n'` (-Warray-bounds).
  std::string secretLine(kSecret);
  secretLine += '\n';
  ASSERT_TRUE(TempFolder::Write(work.File("secret"), secretLine));
  ASSERT_EQ(::chmod(work.File("secret").c_str(), 0600), 0);

  peers::LoginPeer login(kSecret, {{kChannel, kPassword, 300}});
  ASSERT_NE(login.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()),
            0);
  const int loginPort = login.GetPort();
  testsupport::ChildProcess peer;
  const std::vector<std::string> args{IvpPeerProgram(),    "--log",  work.File("peer"),        "--secret-file",
                                      work.File("secret"), "--port", std::to_string(loginPort)};
  ASSERT_TRUE(peer.Start({.argv = args}));
  // Its start, however long it takes on a loaded machine.
  ASSERT_EQ(peer.ReadLine(120000).rfind("listening on", 0), 0u) << peer.ErrorOutput();

  testsupport::TrunkhostTestPorts ports;
  ASSERT_TRUE(TempFolder::Write(work.File("trunkhost.ini"),
                                testsupport::TrunkhostTestIni(ports, "[Settings]\ntraceLevel=4\n")));
  PConfig config(PString(work.File("trunkhost.ini")), PString("Settings"));
  TrunkhostConfig::Instance().Attach(&config);
  InFolder cwd(work.Path());
  ASSERT_TRUE(cwd.Ok());

  auto seen = std::make_shared<SeenEvents>();
  {
    auto processor = std::make_unique<TrunkhostTaskProcessor>();
    TrunkhostManagerSeams seams;
    seams.programFolder = work.Path();
    seams.processTask = [steps = processor.get()](TrunkhostManager& owner, TrunkhostTask& task) {
      return steps->ProcessTask(owner, task);
    };
    seams.makeIvpManager = []() -> IVPManager* { return new TrunkhostIvpManager(); };
    seams.createPresence = [] { CTrunkhostPresence::CreateInstance(); };
    seams.ivpShutdownPauseMs = 0;
    TrunkhostManager::SetSeams(seams);
    TrunkhostManager& manager = TrunkhostManager::Instance();
    ASSERT_TRUE(manager.AddEventListener(new EventSink(seen)));
    std::thread loop = testsupport::StartManagerLoop(manager);

    const int conId =
        manager.CreateConnection(kChannel, kPassword, kHost, uint16_t(loginPort), kHost, uint16_t(loginPort), 2);
    EXPECT_GE(conId, 0);
    const std::vector<std::string> expected = {
        "ready " + std::to_string(conId),  "participant 42 1 9 2", "status 8 1",
        "chat 8 ann: Welcome to the demo", "invite 42 from ann",
    };
    for (const std::string& line : expected)
      EXPECT_TRUE(WaitFor([&] { return seen->Has(line); }, 30000)) << line << "\nseen:\n" << seen->All();

    testsupport::StopManagerLoop(loop);
    processor.reset();
    testsupport::DeleteManager();
  }
  TrunkhostConfig::Instance().Attach(nullptr);
  login.Stop();
  login.Wait();
}

}  // namespace
