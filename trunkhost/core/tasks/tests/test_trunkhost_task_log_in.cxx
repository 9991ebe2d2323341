// The task loop with the task steps and the real log-in client against a
// conference-control server over verified TLS on 127.0.0.2 (the call work
// is recorded, not carried out): a user connection logs in and its call is
// scheduled; a connection destroyed while its log-in runs waits for the
// log-in and then ends by the log-in's outcome.
#include <trunkhost/tasks/trunkhostTaskProcessor.h>

#include <trunkhost/trunkhostConfig.h>

#include <peers/peerKeys.h>

#include <qorp/CQorpLS.h>
#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostManagerLoop.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::WaitFor;

// The server binds this address, the test certificate is made for it and the tasks log in to it.
// All three have to agree, or the client's verification of the server fails.
constexpr const char* kHost = "127.0.0.2";
// Shared by the server's answer and the expected key in the first test, so both sides compute the
// media key from the same input.
constexpr const char* kSecret = "task-login-secret";

/// Answers a user log-in once the test opens its gate (bounded), accepting
/// or denying as the test says.
class GatedLoginServer : public CQorpLS {
 public:
  static SoapServerSettings Quick()
  {
    SoapServerSettings settings = DefaultSettings();
    settings.acceptTimeoutMs = 200;
    return settings;
  }
  GatedLoginServer() : CQorpLS(Quick()) {}
  // Opens the gate before stopping, so that a request still waiting inside AuthenticateDrovetUser
  // returns at once instead of using up its 20 seconds. Serving has to end here in the body,
  // because the handler uses m_lock and m_changed, which are destroyed right after it.
  ~GatedLoginServer() override
  {
    Open(true);
    StopServing();
  }

  // The gate never closes again, so a test that needs a held log-in after an opened one needs a
  // new server. The answer is read when the waiting request wakes, so the last call before that
  // decides.
  void Open(bool accept)
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = true;
    m_accept = accept;
    m_changed.notify_all();
  }
  // The request count is never reset: after the first request this returns true at once. It gives
  // false if none arrives within 10 seconds.
  bool WaitRequested()
  {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_requests > 0; });
  }

  // The arrival is announced before the wait for the gate, and the wait releases m_lock, so
  // WaitRequested and Open can proceed meanwhile. Both waits share one condition variable and tell
  // their wake-ups apart by their predicates. If the gate stays shut for 20 seconds, the answer
  // follows m_accept as it stands, which is initially true.
  int AuthenticateDrovetUser(char*, char*, char*, char*, int srcCallId, ns__qorpl_authresponse_t* response) override
  {
    std::unique_lock<std::mutex> hold(m_lock);
    ++m_requests;
    m_changed.notify_all();
    m_changed.wait_for(hold, std::chrono::seconds(20), [this] { return m_open; });
    response->userStatus = AnswerString(m_accept ? "OK" : "KO:17");
    if (m_accept) {
      response->userId = 31;
      // The key depends on the call number the client sent. A match in the test therefore shows
      // that the number sent is the one stored in the task.
      response->routerInitialKey = AnswerString(peers::CallKey(kSecret, srcCallId).c_str());
    }
    // A denial is a successful SOAP call too; only userStatus tells the two apart.
    return 0;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_requests = 0;
  bool m_open = false;
  bool m_accept = true;
};

class TaskLogInTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(certificates.Ok());
    const std::string ini = folder.File("trunkhost.ini");
    ASSERT_TRUE(testsupport::TempFolder::Write(ini, testsupport::TrunkhostTestIni(ports)));
    settings = std::make_unique<PConfig>(PString(ini), PString("Settings"));
    TrunkhostConfig::Instance().Attach(settings.get());
    // Port 0 lets the system pick a free port; CreateUser asks the server for it afterwards.
    ASSERT_NE(server.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()),
              0);

    TrunkhostTaskProcessor::Seams steps;
    steps.makeLoginClient = [this](const char* version) {
      auto client = std::make_unique<TrunkhostLoginClient>(version);
      client->SetCaFile(certificates.CaFile());
      return client;
    };
    steps.processCallAction = [this](TrunkhostTask& task) {
      TsaLockGuard hold(scheduledLock);
      scheduled.push_back(task.GetTaskId());
    };
    processor = std::make_unique<TrunkhostTaskProcessor>(steps);

    TrunkhostManagerSeams seams;
    seams.makeServer = [](TrunkhostCommandIF&) { return std::unique_ptr<TrunkhostControlServer>(); };
    seams.processTask = [this](TrunkhostManager& manager, TrunkhostTask& task) {
      return processor->ProcessTask(manager, task);
    };
    seams.ivpShutdownPauseMs = 0;
    TrunkhostManager::SetSeams(seams);
    loop = testsupport::StartManagerLoop(TrunkhostManager::Instance());
  }
  // The order matters: the open gate answers a log-in still in progress, the loop stops before the
  // processor it calls is destroyed, and the settings are detached before their PConfig goes away
  // with the fixture.
  void TearDown() override
  {
    server.Open(false);
    testsupport::StopManagerLoop(loop);
    processor.reset();
    testsupport::DeleteManager();
    TrunkhostConfig::Instance().Attach(nullptr);
  }

  int CreateUser()
  {
    return TrunkhostManager::Instance().CreateConnection("ann", "ann-Pa55", kHost, uint16_t(server.GetPort()),
                                                         "127.0.0.3", 4569, ConnectionType_User, -1, 5000);
  }
  int Status(int id) { return TrunkhostManager::Instance().GetConnectionStatus(id); }
  bool Scheduled(int id)
  {
    TsaLockGuard hold(scheduledLock);
    return std::find(scheduled.begin(), scheduled.end(), id) != scheduled.end();
  }

  testsupport::TestCertificates certificates{kHost};
  testsupport::TempFolder folder;
  testsupport::TrunkhostTestPorts ports;
  std::unique_ptr<PConfig> settings;
  GatedLoginServer server;
  std::unique_ptr<TrunkhostTaskProcessor> processor;
  std::thread loop;
  TsaMutex scheduledLock;
  std::vector<int32_t> scheduled TSA_GUARDED_BY(scheduledLock);
};

TEST_F(TaskLogInTest, AUserLogsInAndItsCallIsScheduled)
{
  const int id = CreateUser();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(server.WaitRequested());
  // The server has the request but its gate is shut, so the log-in cannot have finished yet.
  EXPECT_EQ(Status(id), TaskStatus_Authenticating);
  server.Open(true);
  ASSERT_TRUE(WaitFor([&] { return Scheduled(id); }, 10000));
  EXPECT_EQ(Status(id), TaskStatus_ToDoCallSetup);
  PSafePtr<TrunkhostTask> task = TrunkhostManager::Instance().FindAnyTask(id);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetUserId(), 31u);
  EXPECT_NE(task->GetLocalCallNumber(), 0);
  EXPECT_EQ(task->GetMediaKey(), peers::CallKey(kSecret, task->GetLocalCallNumber()));
}

TEST_F(TaskLogInTest, ADestroyedConnectionWaitsForItsLogInThenEndsByItsOutcome)
{
  struct Case {
    bool accept;
    int finalStatus;
  };
  // The clear request is pending when the answer arrives. An accepted log-in then ends as cleared
  // without a call being scheduled, while a denied one keeps its failure as the final status.
  for (const Case& c : {Case{true, TaskStatus_CallCleared}, Case{false, TaskStatus_AuthenticationFailed}}) {
    SCOPED_TRACE(c.accept ? "log-in accepted" : "log-in denied");
    GatedLoginServer gated;
    ASSERT_NE(gated.Start(kHost, 0, certificates.ServerKeyFile().c_str(), testsupport::TestCertificates::PassPhrase()),
              0);
    TrunkhostManager& manager = TrunkhostManager::Instance();
    const int id = manager.CreateConnection("bea", "pw", kHost, uint16_t(gated.GetPort()), "127.0.0.3", 4569,
                                            ConnectionType_User, -1, 5000);
    ASSERT_TRUE(gated.WaitRequested());
    ASSERT_TRUE(manager.DestroyConnection(id));
    // The log-in thread holds the task: it stays active through many cycles.
    const uint64_t cycles = manager.GetCycleCount();
    // Waits for more than three further cycles, so from a count of 10 until at least 14. The loop
    // has then surely passed over the destroyed task without dropping it.
    ASSERT_TRUE(WaitFor([&] { return manager.GetCycleCount() > cycles + 3; }));
    EXPECT_EQ(Status(id), TaskStatus_Authenticating);
    const int active = manager.GetActiveTaskCount();
    EXPECT_GE(active, 1);

    gated.Open(c.accept);
    // The count is compared with the value taken during the log-in, so other tasks the manager may
    // hold do not matter. The status is still readable by id after the task has left the active
    // ones.
    ASSERT_TRUE(WaitFor([&] { return manager.GetActiveTaskCount() == active - 1; }, 10000));
    EXPECT_EQ(Status(id), c.finalStatus);
    EXPECT_FALSE(Scheduled(id));
  }
}

}  // namespace
