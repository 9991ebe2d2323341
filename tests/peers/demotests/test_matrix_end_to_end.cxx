// The matrix call end to end: "keystation --uitxt" in a program folder of
// its own (the build's program linked in, the test CA as "cacert.pem") with
// a user folder of its own, against the demo's far ends: the log-in peer
// over TLS, the media peer handing over the matrix controller's address and
// credentials, and the matrix peer. Matrix log-ins and log-outs typed
// together, the far end ending a call meanwhile, and a panel whose ini holds
// no matrix settings (the controller's network record changes them), each
// sequence on a panel and far ends of its own, all at once; each ends with
// the screen and the matrix controller agreeing, and the panel's exit
// status 0. And the panel's stop signals with both calls up: each hangs
// them up as "quit" does.
#include "demoProcesses.h"

#include <peers/loginPeer.h>
#include <peers/matrixPeer.h>
#include <peers/mediaPeer.h>
#include <peers/serverPeers.h>
#include <testsupport/childProcess.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <platform/stopSignals.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kMatrixHost = "127.0.0.5";
constexpr const char* kMatrixSecret = "matrix-e2e-secret";
// The matrix settings the demo writes beforehand: those of the controller's
// network record, so that record changes nothing.
constexpr const char* kDemoMatrixSettings =
    "[Quintar Config]\njitter=60-200\nframeSize=16\nencryption=Disabled\nlossProtectionLevel=0\n";

size_t Count(const std::string& text, const std::string& piece)
{
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

// One panel program and the far ends it logs in to, all its own; the panel
// on pipes, or on a terminal of its own (a pseudo-terminal whose session
// it leads, as a person starts it).
class MatrixRun {
 public:
  explicit MatrixRun(const std::string& matrixSettings, bool terminal = false, int traceLevel = 3)
  {
    peers::MatrixPeerSettings matrixPeer;
    matrixPeer.password = "mx-End-To-End-5";
    matrixPeer.host = kMatrixHost;
    matrix = std::make_unique<peers::MatrixPeer>(matrixPeer);
    if (!matrix->Start()) {
      m_failed = "the matrix peer did not start";
      return;
    }
    media = std::make_unique<peers::MediaPeer>(
        peers::MediaPeerWithMatrix(kMatrixSecret, kMatrixHost, matrixPeer, matrix->LoginPort()));
    if (!certificates.Ok() ||
        login.Start(kMatrixHost, 0, certificates.ServerKeyFile().c_str(),
                    testsupport::TestCertificates::PassPhrase()) != 1 ||
        !media->Start()) {
      m_failed = "the log-in or the media peer did not start";
      return;
    }
    const fs::path prog = fs::path(root.Path()) / "prog";
    fs::create_directories(prog);
    std::error_code error;
    fs::create_hard_link(demotest::BuildTree() + "/bin/keystation", prog / "keystation", error);
    if (error)
      fs::copy_file(demotest::BuildTree() + "/bin/keystation", prog / "keystation");
    fs::copy_file(certificates.CaFile(), prog / "cacert.pem");
    fs::create_directories(UserFolder());
    testsupport::TempFolder::Write(
        (UserFolder() / "softpanel.ini").string(),
        "[Settings]\nrecordsounddevice=NullAudio.\nplaysounddevice=NullAudio.\nringsounddevice=NullAudio.\n"
        "tracelevel=" +
            std::to_string(traceLevel) + "\n[Client Config]\nloginserver=" + std::string(kMatrixHost) + ":" +
            std::to_string(login.GetPort()) + "\nmediaserver=" + kMatrixHost + ":" + std::to_string(media->Port()) +
            "\nusemediaip=false\n[trunkhost]\nlocal_disable=true\n" + matrixSettings);
    panel = std::make_unique<testsupport::ChildProcess>(testsupport::ChildProcess::Options{
        .argv = {(prog / "keystation").string(), "--uitxt"},
        .env = {"HOME=" + root.Path(), "XDG_CONFIG_HOME=" + (fs::path(root.Path()) / "config").string()},
        .workingFolder = prog.string(),
        .errorFile = root.File("keystation.stderr"),
        .terminal = terminal});
  }

  // Why the run could not be set up; empty when it runs.
  const std::string& Failed() const { return m_failed; }
  fs::path UserFolder() const { return fs::path(root.Path()) / "config" / "Sonvera"; }
  std::string PanelLog() const
  {
    return testsupport::TempFolder::Read((UserFolder() / "softpanellog" / "softpanel.log").string());
  }
  // The panel's output, and the end of its log, for a failure's message.
  std::string Shown()
  {
    const std::string log = PanelLog();
    return panel->Output() + "\n--- softpanel.log ends:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  // The calls the matrix controller holds (the panel's matrix call).
  PINDEX MatrixCalls() { return matrix->Media().GetManager().GetCallCount(); }

  testsupport::TempFolder root;
  testsupport::TestCertificates certificates{kMatrixHost};
  peers::LoginPeer login{kMatrixSecret, {{"demo", "demo-Pa55", 7}}};
  std::unique_ptr<peers::MatrixPeer> matrix;
  std::unique_ptr<peers::MediaPeer> media;
  std::unique_ptr<testsupport::ChildProcess> panel;

 private:
  std::string m_failed;
};

// One step of a sequence: lines typed at once (one write), then what the far
// ends do, then the texts awaited in any order.
struct MatrixStep {
  std::string typed;
  std::function<void(MatrixRun&)> farEnd;
  std::vector<std::string> texts;
};

struct MatrixSequence {
  const char* name;
  bool demoSettings;  // the ini holds the matrix settings the demo writes
  std::vector<MatrixStep> steps;
  bool matrixUp;  // at the end of the steps
  bool loggedIn;  // the same for the server session
  bool quits;  // the steps end with "quit"
  // Checks of the whole output and the panel's log once the panel ended.
  std::function<void(MatrixRun&, const std::string& output)> check;
};

const MatrixStep kServerLogInStep{"login demo demo-Pa55",
                                  nullptr,
                                  {"authenticated 'demo'", "invitation from 'ann' to conference 42 (answer/reject 42)",
                                   "matrix credentials received (1055)"}};
const MatrixStep kMatrixLogInStep{
    "mlogin", nullptr, {"matrix log-in requested", "matrix log-in accepted (153)", "matrix key 3 text 'DIRECTOR'"}};
const char* const kLit = "matrix key 2 page 0 region 1 indication 1";
const char* const kRefused = "not logged in to the matrix: type 'mlogin' first";

// Runs one sequence, then: with the matrix up, a key lights and "mlogout"
// ends the call at the controller; without it, a key is refused and the
// controller holds no call; the panel quits with status 0.
void RunMatrixSequence(const MatrixSequence& sequence)
{
  SCOPED_TRACE(sequence.name);
  MatrixRun run(sequence.demoSettings ? kDemoMatrixSettings : "");
  ASSERT_EQ(run.Failed(), "");
  testsupport::ChildProcess& panel = *run.panel;
  ASSERT_TRUE(panel.WaitFor("panel ready")) << run.Shown();
  for (const MatrixStep& step : sequence.steps) {
    SCOPED_TRACE(step.typed);
    if (!step.typed.empty())
      panel.Type(step.typed);
    if (step.farEnd) {
      ASSERT_NO_FATAL_FAILURE(step.farEnd(run));
    }
    ASSERT_TRUE(panel.WaitForAll(step.texts)) << run.Shown();
  }
  if (sequence.quits) {
    EXPECT_EQ(panel.Finish(30000), 0) << run.Shown();
    if (sequence.check)
      sequence.check(run, panel.Output());
    return;
  }
  if (sequence.matrixUp) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return run.MatrixCalls() == 1; }, 20000)) << run.MatrixCalls();
    panel.Type("mkey 2 1 1");
    ASSERT_TRUE(panel.WaitFor(kLit)) << run.Shown();
    panel.Type("mlogout");
    ASSERT_TRUE(panel.WaitForAll({"matrix log-out requested", "matrix call ended\n"})) << run.Shown();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return run.MatrixCalls() == 0; }, 20000)) << run.MatrixCalls();
  panel.Type("mkey 2 1 1");
  ASSERT_TRUE(panel.WaitFor(std::string(sequence.loggedIn ? kRefused : "not logged in") + "\n")) << run.Shown();
  panel.Type("quit");
  ASSERT_TRUE(panel.WaitFor("bye")) << run.Shown();
  EXPECT_EQ(panel.Finish(30000), 0) << run.Shown();
  if (sequence.check)
    sequence.check(run, panel.Output());
}

// The far end hangs the matrix call up; once the panel's core takes its
// end (its log says so; the screen hears of it some 2 s later), "mlogin" is
// typed until the core takes it (in the moment between the log line and
// the core forgetting the call, it answers that the call is up).
void FarEndEndsTheMatrixCallThenMatrixLogIn(MatrixRun& run)
{
  const size_t before = Count(run.PanelLog(), "[CORE]SetCallCleared token:");
  run.matrix->Media().GetManager().ClearAllCalls();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return Count(run.PanelLog(), "[CORE]SetCallCleared token:") > before; }, 20000))
      << run.Shown();
  for (int attempt = 0; attempt < 20; ++attempt) {
    const size_t from = run.panel->Output().size();
    run.panel->Type("mlogin");
    std::string answer;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          answer = run.panel->Output().substr(from);
          return answer.find("matrix log-in requested") != std::string::npos ||
              answer.find("already logged in to the matrix") != std::string::npos ||
              answer.find("a matrix log-in is already under way") != std::string::npos;
        },
        20000))
        << run.Shown();
    if (answer.find("matrix log-in requested") != std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the matrix log-in was not taken\n" << run.Shown();
}

// Matrix log-ins and log-outs typed together, and with the far end ending a
// call meanwhile, on the demo's far ends: a log-in during a matrix log-out
// is refused with the reason; one typed within the core's pause after the
// far end ended the call stays up when the old call's end is reported;
// "mlogout" and "logout" ask for the matrix log-out once, and the session's
// end is told once even when the far end ends the server call while the
// log-out waits for the matrix call. A panel whose ini holds no matrix
// settings logs in to the matrix again, once, when the controller's network
// record changes them, and keeps that call. The sequences run at once, each
// with its own panel, far ends and folders.
TEST(MatrixSequences, TheScreenAndTheMatrixControllerAgreeWhateverTheOrder)
{
  const MatrixSequence sequences[] = {
      {"mlogout and mlogin typed together",
       true,
       {kServerLogInStep,
        kMatrixLogInStep,
        {"mlogout\nmlogin",
         nullptr,
         {"matrix log-out requested",
          "a matrix log-out is under way; type 'mlogin' again once 'matrix call ended' is shown",
          "matrix call ended\n"}},
        {"mkey 2 1 1", nullptr, {kRefused}},
        kMatrixLogInStep},
       true,
       true,
       false,
       [](MatrixRun&, const std::string& output) {
         EXPECT_EQ(Count(output, "already logged in to the matrix"), 0U) << output;
       }},
      {"mlogin and mlogout typed together",
       true,
       {kServerLogInStep,
        {"mlogin\nmlogout",
         nullptr,
         {"matrix log-in requested",
          "a matrix log-in is under way; type 'mlogout' once 'matrix log-in accepted (153)' is shown",
          "matrix log-in accepted (153)", "matrix key 3 text 'DIRECTOR'"}}},
       true,
       true,
       false,
       nullptr},
      {"mlogout, then logout",
       true,
       {kServerLogInStep,
        kMatrixLogInStep,
        {"mlogout", nullptr, {"matrix log-out requested"}},
        {"logout", nullptr, {"log-out requested", "matrix call ended\n", "logged out"}}},
       false,
       false,
       false,
       [](MatrixRun&, const std::string& output) {
         EXPECT_EQ(Count(output, "matrix log-out requested"), 1U) << output;
         EXPECT_EQ(Count(output, "logged out"), 1U) << output;
       }},
      {"logout, then the far end ends the server call while the matrix call ends",
       true,
       {kServerLogInStep,
        kMatrixLogInStep,
        {"logout",
         [](MatrixRun& run) {
           ASSERT_TRUE(run.panel->WaitFor("matrix log-out requested: the matrix call ends with the server session"))
               << run.Shown();
           run.media->Media().GetManager().ClearAllCalls();
         },
         {"matrix call ended\n", "logged out"}}},
       false,
       false,
       false,
       [](MatrixRun&, const std::string& output) { EXPECT_EQ(Count(output, "logged out"), 1U) << output; }},
      {"the far end ends the matrix call, then mlogin within the core's pause",
       true,
       {kServerLogInStep,
        kMatrixLogInStep,
        {"", FarEndEndsTheMatrixCallThenMatrixLogIn, {"matrix log-in accepted (153)", "matrix key 3 text 'DIRECTOR'"}},
        // The old call's end is reported now, or was before the log-in's
        // result.
        {"",
         [](MatrixRun& run) {
           ASSERT_TRUE(testsupport::WaitFor(
               [&] {
                 const std::string output = run.panel->Output();
                 return output.find("an earlier matrix call has ended; matrix call '") != std::string::npos ||
                     output.find("matrix call ended\n") != std::string::npos;
               },
               20000))
               << run.Shown();
         },
         {}}},
       true,
       true,
       false,
       nullptr},
      // The server log-off that waited for the matrix call is asked for
      // before the panel ends.
      {"login, mlogin, logout, quit at once",
       true,
       {kServerLogInStep, kMatrixLogInStep, {"logout\nquit", nullptr, {"matrix log-out requested: ", "bye"}}},
       false,
       false,
       true,
       [](MatrixRun& run, const std::string&) {
         EXPECT_NE(run.PanelLog().find("[CORE]LogOff [IVR]"), std::string::npos) << run.Shown();
       }},
      {"an ini without matrix settings",
       false,
       {kServerLogInStep,
        kMatrixLogInStep,
        {"",
         nullptr,
         {"matrix keys unlatched", "matrix call ended\n",
          "matrix settings changed by the server: logging in to the matrix again", "matrix log-in requested",
          "matrix log-in accepted (153)", "matrix key 3 text 'DIRECTOR'"}}},
       true,
       true,
       false,
       [](MatrixRun& run, const std::string& output) {
         EXPECT_EQ(Count(output, "matrix settings changed by the server"), 1U) << output;
         EXPECT_NE(testsupport::TempFolder::Read((run.UserFolder() / "softpanel.ini").string()).find("jitter=60-200"),
                   std::string::npos);
       }},
  };
  testsupport::SchedulerThread::EnsureRunning();
  std::vector<std::thread> runs;
  for (const MatrixSequence& sequence : sequences)
    runs.emplace_back([&sequence] { RunMatrixSequence(sequence); });
  for (std::thread& run : runs)
    run.join();
}

// The stop signals sent to a panel, to its whole process group as a
// terminal sends them, with the pause before each after the first.
struct StopSignalCase {
  const char* name;
  std::vector<int> signals;
  std::chrono::milliseconds pause;
};

// Logs the panel in to the server and the matrix, sends the signals, and
// checks that both far ends saw their call hung up by the panel, and that
// the panel took each signal after the first as part of the same stop.
// Signals of one kind merge while one is pending, so each after the first
// is sent once the panel has taken the one before (after the pause), well
// within the one-event window; sentInTime is false when the test was held
// up too long for that, and the run tells nothing of the window.
void RunStopSignalCase(const StopSignalCase& c, bool& sentInTime)
{
  using Clock = std::chrono::steady_clock;
  sentInTime = true;
  // Level 4 logs a signal taken as the same stop.
  MatrixRun run(kDemoMatrixSettings, true, 4);
  ASSERT_EQ(run.Failed(), "");
  testsupport::ChildProcess& panel = *run.panel;
  ASSERT_TRUE(panel.WaitFor("panel ready")) << run.Shown();
  for (const MatrixStep& step : {kServerLogInStep, kMatrixLogInStep}) {
    panel.Type(step.typed);
    ASSERT_TRUE(panel.WaitForAll(step.texts)) << run.Shown();
  }
  peers::EchoMediaServer& server = run.media->Media();
  peers::EchoMediaServer& matrix = run.matrix->Media();
  ASSERT_TRUE(testsupport::WaitFor([&] { return server.CallsUp() == 1 && matrix.CallsUp() == 1; }, 20000))
      << server.CallsUp() << " " << matrix.CallsUp();
  // The panel leads the terminal's session: its process group is its PID.
  const Clock::time_point sent = Clock::now();
  for (size_t i = 0; i < c.signals.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return !demotest::SignalPending(panel.Pid(), c.signals[i - 1]); }, 10000))
          << "the panel did not take " << c.signals[i - 1] << "\n"
          << run.Shown();
      const Clock::time_point taken = Clock::now();
      std::this_thread::sleep_for(c.pause);
      if (Clock::now() - taken > PlatformOS::StopSignalWatch::kOneEventWindow / 4)
        sentInTime = false;
    }
    ASSERT_EQ(::kill(-panel.Pid(), c.signals[i]), 0);
  }
  const int code = panel.Finish(60000);
  const double ended = std::chrono::duration<double>(Clock::now() - sent).count();
  // Far ends that only the data link's silence ends see their call end some
  // 10 s after the panel, for another reason: the wait is only a guard.
  const bool farEndsDone = testsupport::WaitFor([&] { return server.CallsUp() == 0 && matrix.CallsUp() == 0; }, 30000);
  const double farEnded = std::chrono::duration<double>(Clock::now() - sent).count();
  const std::string said = "panel ended " + std::to_string(ended) + " s after the signal, far ends " +
      std::to_string(farEnded) + " s\n" + run.Shown();
  EXPECT_EQ(code, 128 + c.signals.front()) << said;
  EXPECT_TRUE(farEndsDone) << said;
  // Reason 3: the far end's peer cleared the call.
  const std::vector<int> hungUp = {OpalConnection::EndedByRemoteUser};
  EXPECT_EQ(server.EndReasons(), hungUp) << "the server call\n" << said;
  EXPECT_EQ(matrix.EndReasons(), hungUp) << "the matrix call\n" << said;
  EXPECT_NE(panel.Output().find("closed"), std::string::npos) << said;
  const std::string log = run.PanelLog();
  EXPECT_EQ(Count(log, ": the interface closes as at quit"), 1U) << said;
  EXPECT_EQ(log.find("ending at once"), std::string::npos) << said;
  if (sentInTime) {
    EXPECT_EQ(Count(log, " ms after the first stop signal, taken as the same stop"), c.signals.size() - 1) << said;
  }
}

// A stop signal closes the panel as "quit" does, with the server and the
// matrix calls up: SIGTERM (kill, a service manager), SIGINT (Ctrl-C) and
// the two hang-ups of a closed terminal 1 ms apart (one stop: the panel
// takes the second as part of the first's), each sent to
// the process group of a panel on a terminal of its own whose input stays
// open, as a terminal's is. The media server and the matrix controller
// each see their call hung up by the panel (their peer cleared it), not
// ended by the data link's silence; the panel ends with 128 + the signal.
// The cases run at once, each with a panel and far ends of its own.
TEST(PanelStopSignals, HangUpTheServerAndMatrixCallsAsQuitDoes)
{
  const StopSignalCase cases[] = {
      {"SIGTERM", {SIGTERM}, std::chrono::milliseconds(0)},
      {"SIGINT", {SIGINT}, std::chrono::milliseconds(0)},
      {"two SIGHUPs 1 ms apart", {SIGHUP, SIGHUP}, std::chrono::milliseconds(1)},
  };
  testsupport::SchedulerThread::EnsureRunning();
  std::vector<std::thread> runs;
  for (const StopSignalCase& c : cases)
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      // A run whose signals could not be sent in time is run again, at most
      // three times.
      bool sentInTime = false;
      for (int n = 1; n <= 3 && !sentInTime && !::testing::Test::HasFatalFailure(); ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        RunStopSignalCase(c, sentInTime);
      }
      EXPECT_TRUE(sentInTime) << "the signals could not be sent within the one-event window in three runs";
    });
  for (std::thread& run : runs)
    run.join();
}

}  // namespace
