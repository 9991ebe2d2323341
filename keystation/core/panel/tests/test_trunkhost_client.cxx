// The trunk-host control client against a scripted control service on
// 127.0.0.1 (real HTTP SOAP): queued and direct requests, the task limit,
// every task kind with its call, token and result, ending within the bound
// while the service holds a call, and the tokens of the control file.
#include <keystation/config.h>
#include <keystation/panel/controlTokens.h>
#include <keystation/panel/nubraClient.h>
#include <keystation/panel/trunkhostFactory.h>

#include <testsupport/scriptedNubraServer.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;
using testsupport::ScriptedNubraServer;
using testsupport::TempFolder;
using testsupport::WaitFor;

namespace {

// The three values share no text, so a token seen by the service or a string found in the log
// points to exactly one of them. CreateConnection() is expected to carry kConnect, the other task
// kinds kAccess.
const char* const kAccess = "access-secret-1";
const char* const kConnect = "connect-secret-2";
const char* const kPassword = "pw-secret-3";

using Results = std::vector<std::unique_ptr<CSoftpanelResult>>;

// A configuration with every field set here to a known value. The expected SetConfiguration
// arguments in the task-kind test are written against these numbers, so a change here must be made
// there too.
TrunkhostConfiguration SomeConfiguration()
{
  TrunkhostConfiguration c;
  c.masterDisplayName = "master";
  // The largest 32-bit value: it must reach the service as 4294967295, which a signed conversion
  // on the way would turn into -1.
  c.masterId = 0xFFFFFFFFu;
  c.encryptionMode = 1;
  c.frameDurationMs = 20;
  c.minJitterMs = 40;
  c.maxJitterBufferMs = 300;
  c.jitterDeleteOnReduce = 1;
  c.codecFamily = 3;
  c.samplingRateHz = 16000;
  c.redundancyLevel = 2;
  c.silenceSuppression = 1;
  // The one switch that is off stands between switches that are on, so a mix-up with a neighbour
  // shows in the argument list as 1, 0, 1, 1 in another order.
  c.autoGainControl = 0;
  c.noiseFiltering = 1;
  c.echoCancellation = 1;
  return c;
}

// Gives each test its own service, folder and control file. The clients are locals of the tests or
// are freed by them, so they are gone before the server and folder declared here are destroyed.
class TrunkhostClientTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The service and the control file get the same two tokens, so a client that reads the file
    // can make accepted calls. The file must be written before a client needs its tokens.
    server.SetAccessToken(kAccess);
    server.SetConnectionAccessToken(kConnect);
    server.ServeAll();
    port = server.StartLocal();
    // A fatal failure in SetUp() keeps the test body from running, so no test goes on with port 0.
    ASSERT_NE(port, 0);
    ASSERT_TRUE(TempFolder::Write(
        ControlFile(), std::string("[Control]\naccessToken=") + kAccess + "\nconnectionToken=" + kConnect + "\n"));
    settings.controlFile = ControlFile();
    // Kept short because one test stops a client while the service holds its call, and the stop
    // has to give up waiting before that call ends.
    settings.stopWaitMs = 300;
  }

  std::string ControlFile() const { return folder.File("control.ini"); }

  // A client whose worker runs and whose SOAP client is set up.
  std::unique_ptr<CNubraClient> Started()
  {
    // Initialize() starts the worker and Setup() is itself a queued task, so the order matters.
    // The setup result is taken out here, and tests that count results start from an empty result
    // queue.
    auto client = std::make_unique<CNubraClient>(settings);
    EXPECT_EQ(client->Initialize("127.0.0.1", static_cast<uint16_t>(port)), 1);
    EXPECT_EQ(client->Setup(), 1);
    Results setup = Finish(*client);
    EXPECT_EQ(setup.size(), 1u);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used where a value is
    // returned, so an empty list has to be kept from being indexed.
    if (!setup.empty()) {
      EXPECT_EQ(setup[0]->m_kind, ResultType_Nubra_Initialized);
    }
    return client;
  }

  // Waits until every queued task has been processed; the results.
  static Results Finish(CNubraClient& client)
  {
    // TaskCount() includes the task in work, so 0 means the last one has ended and not merely been
    // taken from the queue. This relies on a result being queued before its task stops counting. A
    // stalled service must be released first, or the wait runs its full 20 seconds.
    EXPECT_TRUE(WaitFor([&] { return client.TaskCount() == 0; }, 20000));
    Results results;
    // A null result marks the empty queue. Results come out in the order their tasks were queued,
    // which the tests use when they index the list.
    while (auto result = client.GetNextNubraResult())
      results.push_back(std::move(result));
    return results;
  }

  TempFolder folder;
  ScriptedNubraServer server;
  int port = 0;
  NubraClientSettings settings;
};

// Every queued request, by name.
struct Request {
  // Also the start of the log line expected when the request is refused, so it must match the
  // client's method name exactly.
  const char* name;
  // Returns what the client's method returns: 1 when the task was queued, 0 when it was refused.
  std::function<int(TrunkhostIF&)> queue;
};

// The requests that are refused when too many tasks wait. A new request of that sort belongs here:
// the refusal tests run through the list and take the expected number of log lines from its size.
const std::vector<Request>& LimitedRequests()
{
  static const std::vector<Request> requests = {
      {"GetStatus", [](TrunkhostIF& c) { return c.GetStatus(); }},
      {"GetInterfaceInformation", [](TrunkhostIF& c) { return c.GetInterfaceInformation(1, 2); }},
      {"CreateConnection",
       [](TrunkhostIF& c) { return c.CreateConnection(1, "alice", kPassword, "127.0.0.1", 1, "127.0.0.1", 2); }},
      {"UpdateChannel", [](TrunkhostIF& c) { return c.UpdateChannel(1, 2, 3, 1, 4, 0, 50); }},
      {"GetConnectionStatus", [](TrunkhostIF& c) { return c.GetConnectionStatus(1); }},
      {"DestroyConnection", [](TrunkhostIF& c) { return c.DestroyConnection(1); }},
      {"GetLastAudioDeviceSelection", [](TrunkhostIF& c) { return c.GetLastAudioDeviceSelection(1); }},
      {"GetStatistics", [](TrunkhostIF& c) { return c.GetStatistics(1); }},
      {"UpdateConference", [](TrunkhostIF& c) { return c.UpdateConference(1, 2, 3); }},
      {"SetConfiguration", [](TrunkhostIF& c) { return c.SetConfiguration(SomeConfiguration()); }},
      {"DestroyAllConnections", [](TrunkhostIF& c) { return c.DestroyAllConnections(); }},
      {"GetAllConnections", [](TrunkhostIF& c) { return c.GetAllConnections(); }},
      {"GetAllConnectionStatus", [](TrunkhostIF& c) { return c.GetAllConnectionStatus(); }},
  };
  return requests;
}

// The requests that are queued however many tasks wait. Their order matters: the task limit test
// expects their results in this order at the end of its list.
const std::vector<Request>& UnlimitedRequests()
{
  static const std::vector<Request> requests = {
      {"Setup", [](TrunkhostIF& c) { return c.Setup(); }},
      {"GetVersion", [](TrunkhostIF& c) { return c.GetVersion(); }},
      {"StopTrunkhost", [](TrunkhostIF& c) { return c.StopTrunkhost(); }},
  };
  return requests;
}

}  // namespace

// Without a worker every queued request returns 0, logs one line and leaves no task and no result
// behind.
TEST_F(TrunkhostClientTest, EveryRequestIsRefusedBeforeInitialize)
{
  LogCapture log;
  CNubraClient client(settings);
  for (const auto* list : {&LimitedRequests(), &UnlimitedRequests()}) {
    for (const Request& r : *list) {
      EXPECT_EQ(r.queue(client), 0) << r.name;
      // Log lines are handed over before the capture can count them, so each count has to wait for
      // that first.
      ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
      // The prefix stands directly before the name in the searched text, so the line of
      // GetConnectionStatus is not counted for GetStatus.
      EXPECT_EQ(
          log.Count(std::string("[NUBRA][TRUNKHOST]") + r.name + " UNSUCCESSFUL - Nubra thread is not running running"),
          1)
          << r.name;
    }
  }
  EXPECT_EQ(client.TaskCount(), 0u);
  EXPECT_EQ(client.GetNextNubraResult(), nullptr);
  // Without a SOAP client the direct requests fail at once.
  EXPECT_EQ(client.IdentifyPort(1, 2, 3, 0, 1), 0);
  // Failure is -1 here, where the other requests return 0.
  EXPECT_EQ(client.GetConferenceStatus(1, 2), -1);
  EXPECT_EQ(client.StopTrunkhostAndWait(), 0);
  // Of the three direct requests, StopTrunkhostAndWait() is the one that also reports through the
  // result queue. With no SOAP client there is no service status to pass on, and the code is -1.
  auto error = client.GetNextNubraResult();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->m_kind, ResultType_Nubra_SoapError);
  EXPECT_EQ(error->m_code, -1);
  EXPECT_EQ(client.ReleaseNubra(), 0);
  // The service was up and listening all the time, so an empty call list shows that the requests
  // were stopped inside the client.
  EXPECT_TRUE(server.Calls().empty());
}

// Initialize() returns 0 while a worker runs and 1 again once it was stopped. Stopping also gives
// up the SOAP client: the Setup() after the restart succeeds, where a second Setup() on a live one
// fails.
TEST_F(TrunkhostClientTest, ASecondInitializeStartsNoSecondWorkerAndAStoppedClientStartsAgain)
{
  LogCapture log;
  {
    std::unique_ptr<CNubraClient> client = Started();
    EXPECT_EQ(client->Initialize("127.0.0.1", static_cast<uint16_t>(port)), 0);
    client->StopTaskThread();
    EXPECT_EQ(client->GetVersion(), 0);  // stopped: refused
    EXPECT_EQ(client->Initialize("127.0.0.1", static_cast<uint16_t>(port)), 1);
    EXPECT_EQ(client->Setup(), 1);
    EXPECT_EQ(client->GetVersion(), 1);
    Results results = Finish(*client);
    // Two and not three: Started() has already taken the result of the first Setup().
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->m_kind, ResultType_Nubra_Initialized);
    EXPECT_EQ(results[1]->m_kind, ResultType_Nubra_GetVersion);
  }
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("[NUBRA][TRUNKHOST] Initialize() UNSUCCESSFUL - thread still running"), 1);
  // One end for StopTaskThread() and one for the client's destruction. The inner block closes
  // before the log is read so that the second is included; the same holds for the two releases
  // below.
  EXPECT_EQ(log.Count("[NUBRA][TRUNKHOST] CNubraClient::NubraThreadProcessing() Ended"), 2);
  EXPECT_EQ(log.Count("[NUBRA][TRUNKHOST]ReleaseNubra() Done"), 2);
}

// A failed Setup() leaves the worker alive but makes the client refuse new tasks. Initialize()
// then returns 1, unlike the 0 it gives for a worker in good order, and the next Setup() finds no
// SOAP client left over.
TEST_F(TrunkhostClientTest, AFailedSetupStopsQueueingUntilTheNextInitialize)
{
  std::unique_ptr<CNubraClient> client = Started();
  EXPECT_EQ(client->Setup(), 1);  // the SOAP client exists already
  Results results = Finish(*client);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->m_kind, ResultType_Nubra_SoapError);
  EXPECT_EQ(results[0]->m_code, 0);
  EXPECT_EQ(client->GetStatus(), 0);
  // The worker that still waits is ended before a new one starts.
  EXPECT_EQ(client->Initialize("127.0.0.1", static_cast<uint16_t>(port)), 1);
  EXPECT_EQ(client->Setup(), 1);
  EXPECT_EQ(client->GetStatus(), 1);
  results = Finish(*client);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->m_kind, ResultType_Nubra_Initialized);
  EXPECT_EQ(results[1]->m_kind, ResultType_Nubra_GetStatus);
}

// The limit is checked against the tasks already there, the one in work included, and refuses at
// more than 50. The 51st GetStatus finds 50 and is queued; the next limited request finds 51 and
// is dropped.
TEST_F(TrunkhostClientTest, TheTaskLimitDropsOnlyTheLimitedKinds)
{
  LogCapture log;
  std::unique_ptr<CNubraClient> client = Started();
  server.Stall("GetStatus");
  ASSERT_EQ(client->GetStatus(), 1);
  // Without this wait the worker might not have begun its call yet, and the test would not know
  // that one task is in work while the others wait.
  ASSERT_TRUE(server.WaitHeld());  // the worker is busy with the first task
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(client->GetStatus(), 1) << i;  // 51 tasks: the one in work and 50 waiting
  EXPECT_EQ(client->TaskCount(), 51u);
  for (const Request& r : LimitedRequests())
    EXPECT_EQ(r.queue(*client), 0) << r.name;
  for (const Request& r : UnlimitedRequests())
    EXPECT_EQ(r.queue(*client), 1) << r.name;
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  EXPECT_EQ(log.Count("[NUBRA][TRUNKHOST]WARNING: GetStatus Ingore, TaskList >50"), 1);
  EXPECT_EQ(log.Count("[NUBRA][TRUNKHOST]CreateConnection Ingore, TaskList >50"), 1);
  // The common end of the line is counted because the beginnings differ: the one for GetStatus has
  // a WARNING in front. One line for each limited request means that the unlimited ones logged
  // none.
  EXPECT_EQ(log.Count(" Ingore, TaskList >50"), static_cast<int>(LimitedRequests().size()));
  server.Release();
  Results results = Finish(*client);
  // 51 GetStatus tasks and the 3 unlimited ones make 54 results, at 0 to 50 and 51 to 53. The
  // failed Setup at 51 stops new requests but not the tasks already queued behind it.
  ASSERT_EQ(results.size(), 54u);
  EXPECT_EQ(results[50]->m_kind, ResultType_Nubra_GetStatus);
  EXPECT_EQ(results[51]->m_kind, ResultType_Nubra_SoapError);  // a second Setup fails
  EXPECT_EQ(results[52]->m_kind, ResultType_Nubra_GetVersion);
  EXPECT_EQ(results[53]->m_kind, ResultType_Nubra_TrunkhostStopped);
}

namespace {

// One task kind: how it is queued, the call the service must receive, the
// result of a success and the SOAP-error code of a failure.
struct KindCase {
  // The service's name for the call. It selects the status to script as well as the call to
  // expect, so a wrong name fails both halves of the case.
  const char* operation;
  std::function<int(TrunkhostIF&)> queue;
  // The arguments as text, in the order in which the service records them.
  std::vector<std::string> arguments;
  const char* token;
  // Gets every result the task left, so that a superfluous one is noticed as well as a missing
  // one.
  std::function<void(const Results&)> checkSuccess;
  // A failing task reports either a fixed number of its own kind or, with 0 here, the status the
  // service gave. With a status of -7, GetStatus reports -7 and CreateConnection reports 5.
  int errorCode;  // 0: the failing status itself
  // The channel the failure belongs to, for CreateConnection; 0 for the other kinds.
  int errorSecond;
};

// Returns the single result as a T, or null when there are more or fewer results or it has another
// type, so callers test the pointer before using it. It points into the given list and is good
// only as long as that list.
template <class T>
const T* Only(const Results& results, int kind)
{
  EXPECT_EQ(results.size(), 1u);
  if (results.size() != 1)
    return nullptr;
  EXPECT_EQ(results[0]->m_kind, kind);
  return dynamic_cast<const T*>(results[0].get());
}

// For the kinds whose success is silent: they put something in the result queue only when they
// fail.
void NoResult(const Results& results)
{
  EXPECT_TRUE(results.empty());
}

}  // namespace

// Each case runs twice on one client, first with a service that succeeds and then with one that
// fails. Since the next case is queued normally after a failure, this also shows that a failed
// task, unlike a failed Setup(), does not stop queueing.
TEST_F(TrunkhostClientTest, EachTaskKindMakesItsCallAndItsResult)
{
  const KindCase cases[] = {
      {"GetVersion",
       [](TrunkhostIF& c) { return c.GetVersion(); },
       {},
       kAccess,
       [](const Results& r) {
         auto* v = Only<CVersionResult>(r, ResultType_Nubra_GetVersion);
         // A fatal check leaves only this lambda, not the test: the failure is recorded and the
         // remaining cases still run.
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(v->m_majorVersion, 2);
         EXPECT_EQ(v->m_minorVersion, 7);
         EXPECT_EQ(std::string(v->m_versionName), "2_7_1_1_win32");
       },
       0,
       0},
      {"GetStatus",
       [](TrunkhostIF& c) { return c.GetStatus(); },
       {},
       kAccess,
       [](const Results& r) {
         auto* s = Only<CStatusResult>(r, ResultType_Nubra_GetStatus);
         ASSERT_NE(s, nullptr);
         // The service answers with a different number for each of these fields, so two that were
         // swapped on the way into the result would show.
         EXPECT_EQ(s->m_transactNbr, 11);
         EXPECT_EQ(s->m_status, 12);
         EXPECT_EQ(s->m_interfaceCount, 13);
         EXPECT_EQ(s->m_newInterface, 1);
       },
       0,
       0},
      {"StopTrunkhost",
       [](TrunkhostIF& c) { return c.StopTrunkhost(); },
       {},
       kAccess,
       [](const Results& r) { Only<CSoftpanelResult>(r, ResultType_Nubra_TrunkhostStopped); },
       0,
       0},
      {"GetInterfaceInformation",
       [](TrunkhostIF& c) { return c.GetInterfaceInformation(5, 1); },
       {"5", "1"},
       kAccess,
       [](const Results& r) {
         auto* i = Only<CInterfaceInfoResult>(r, ResultType_Nubra_GetInterfaceInformation);
         ASSERT_NE(i, nullptr);
         // This is the request's second argument, not its first, which is 5.
         EXPECT_EQ(i->m_interfaceIndex, 1);
         EXPECT_EQ(i->m_valid, 1);
         EXPECT_EQ(std::string(i->m_hostApiName), "ALSA");
         EXPECT_EQ(std::string(i->m_deviceLabel), "USB Audio");
         EXPECT_EQ(i->m_inputCount, 2);
         EXPECT_EQ(i->m_outputCount, 4);
       },
       0,
       0},
      {"CreateConnection",
       [](TrunkhostIF& c) { return c.CreateConnection(42, "alice", kPassword, "127.0.0.1", 8443, "localhost", 6000); },
       {"alice", kPassword, "127.0.0.1", "8443", "127.0.0.1", "6000", "extraData=42"},
       kConnect,
       [](const Results& r) {
         auto* created = Only<CSoftpanelResult>(r, ResultType_Nubra_CreateConnection);
         ASSERT_NE(created, nullptr);
         EXPECT_EQ(created->m_code, 14443);
         EXPECT_EQ(created->m_second, 42);
       },
       5,
       42},
      {"UpdateChannel",
       [](TrunkhostIF& c) { return c.UpdateChannel(3, 21, 1, 1, 2, 0, 80); },
       {"3", "21", "1", "1", "2", "0", "80", ""},
       kAccess,
       NoResult,
       6,
       0},
      {"GetConnectionStatus",
       [](TrunkhostIF& c) { return c.GetConnectionStatus(21); },
       {"21"},
       kAccess,
       [](const Results& r) {
         auto* s = Only<CConnectionStatusResult>(r, ResultType_Nubra_GetConnectionStatus);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->m_conId, 21);
         EXPECT_EQ(s->m_status, 3);
         EXPECT_EQ(s->m_inputsConnected, 1);
         EXPECT_EQ(s->m_inputDeviceId, 5);
         EXPECT_EQ(s->m_inputPort, 6);
         EXPECT_EQ(s->m_outputsConnected, 2);
         EXPECT_EQ(s->m_outputDeviceId, 7);
         EXPECT_EQ(s->m_outputPort, 8);
       },
       7,
       0},
      {"DestroyConnection", [](TrunkhostIF& c) { return c.DestroyConnection(21); }, {"21"}, kAccess, NoResult, 8, 0},
      {"GetLastAudioDeviceSelection",
       [](TrunkhostIF& c) { return c.GetLastAudioDeviceSelection(5); },
       {"5"},
       kAccess,
       [](const Results& r) {
         auto* d = Only<CLastAudioDevResult>(r, ResultType_Nubra_GetLastAudioDeviceSelection);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->m_transactionValid, 1);
         EXPECT_EQ(d->m_devicesValid, 1);
         // Input and output are given different indexes, names and counts, so that a result filled
         // from the wrong half cannot pass.
         EXPECT_EQ(d->m_input.interfaceIndex, 9);
         EXPECT_EQ(std::string(d->m_input.hostApiName), "ALSA");
         EXPECT_EQ(std::string(d->m_input.deviceLabel), "Headset In");
         EXPECT_EQ(d->m_input.portCount, 1);
         EXPECT_EQ(d->m_output.interfaceIndex, 10);
         EXPECT_EQ(std::string(d->m_output.hostApiName), "JACK");
         EXPECT_EQ(std::string(d->m_output.deviceLabel), "Headset Out");
         EXPECT_EQ(d->m_output.portCount, 2);
         EXPECT_EQ(std::string(d->m_optionText), "last");
       },
       9,
       0},
      {"GetStatistics", [](TrunkhostIF& c) { return c.GetStatistics(21); }, {"21"}, kAccess, NoResult, 10, 0},
      {"UpdateConference",
       [](TrunkhostIF& c) { return c.UpdateConference(21, 0x100000002ull, 6); },
       {"21", "4294967298", "6", ""},
       kAccess,
       NoResult,
       11,
       0},
      {"SetConfiguration",
       [](TrunkhostIF& c) { return c.SetConfiguration(SomeConfiguration()); },
       {"master", "4294967295", "1", "20", "40", "40", "300", "200", "1", "3", "16000", "2", "1", "0", "1", "1"},
       kAccess,
       NoResult,
       12,
       0},
      // Without a name the request leaves its element out: the trunk host
      // keeps the name it holds.
      {"SetConfiguration",
       [](TrunkhostIF& c) {
         TrunkhostConfiguration kept = SomeConfiguration();
         // An absent name is not the same as an empty one: the service records the left-out
         // element as (null) in the expected arguments, and the other fifteen stay as they were.
         kept.masterDisplayName.reset();
         return c.SetConfiguration(kept);
       },
       {"(null)", "4294967295", "1", "20", "40", "40", "300", "200", "1", "3", "16000", "2", "1", "0", "1", "1"},
       kAccess,
       NoResult,
       12,
       0},
      {"DestroyAllConnections", [](TrunkhostIF& c) { return c.DestroyAllConnections(); }, {}, kAccess, NoResult, 13, 0},
      {"GetAllConnections",
       [](TrunkhostIF& c) { return c.GetAllConnections(); },
       {},
       kAccess,
       [](const Results& r) { Only<CTrunkhostAllConnectionsResult>(r, ResultType_Nubra_GetAllConnections); },
       14,
       0},
      {"GetAllConnectionStatus",
       [](TrunkhostIF& c) { return c.GetAllConnectionStatus(); },
       {},
       kAccess,
       [](const Results& r) {
         auto* all = Only<CTrunkhostAllConnectionStatusResult>(r, ResultType_Nubra_GetAllConnectionStatus);
         ASSERT_NE(all, nullptr);
         // Fatal, because the second entry is read below. That entry is the one checked since it
         // would be wrong if the list were filled from the first status alone.
         ASSERT_EQ(all->m_count, 2);
         ASSERT_EQ(all->m_statuses.size(), 2u);
         EXPECT_EQ(all->m_statuses[1].conId, 101);
         EXPECT_EQ(all->m_statuses[1].outputsConnected, 2);
       },
       15,
       0},
  };
  std::unique_ptr<CNubraClient> client = Started();
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.operation);
    // The service keeps every call it received, so the calls of the case before must go for the
    // count of one to hold.
    server.ClearCalls();
    server.SetStatus(c.operation, 0);
    ASSERT_EQ(c.queue(*client), 1);
    // The list returned by Finish() is a temporary that lives until this statement ends, which is
    // long enough for the pointers that Only() hands to the check.
    c.checkSuccess(Finish(*client));
    std::vector<ScriptedNubraServer::Call> calls = server.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, c.operation);
    EXPECT_EQ(calls[0].token, c.token);
    EXPECT_EQ(calls[0].arguments, c.arguments);

    // Not equal to any of the fixed error codes, 5 to 15, so the two ways of reporting a failure
    // cannot be confused.
    server.SetStatus(c.operation, -7);
    ASSERT_EQ(c.queue(*client), 1);
    Results failed = Finish(*client);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->m_kind, ResultType_Nubra_SoapError);
    EXPECT_EQ(failed[0]->m_code, c.errorCode != 0 ? c.errorCode : -7);
    EXPECT_EQ(failed[0]->m_second, c.errorSecond);
    server.SetStatus(c.operation, 0);
  }
}

TEST_F(TrunkhostClientTest, AnswersAreReadSafely)
{
  std::unique_ptr<CNubraClient> client = Started();
  // Absent texts read as empty; an invalid interface keeps no names or counts.
  server.Script([](ScriptedNubraServer::Answers& a) {
    // These answers are optional texts; resetting one makes the service leave it out.
    a.versionName.reset();
    a.inputHostApiName.reset();
    a.audioDeviceInfo.reset();
    a.interfaceValid = 0;
    a.connections = 0;
  });
  client->GetVersion();
  client->GetLastAudioDeviceSelection(1);
  client->GetInterfaceInformation(1, 3);
  client->GetAllConnectionStatus();
  Results results = Finish(*client);
  // Fatal, since the four results are told apart by their place: version, devices, interface,
  // statuses, as they were queued.
  ASSERT_EQ(results.size(), 4u);
  auto* version = dynamic_cast<CVersionResult*>(results[0].get());
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->m_versionName.IsEmpty());
  auto* devices = dynamic_cast<CLastAudioDevResult*>(results[1].get());
  ASSERT_NE(devices, nullptr);
  EXPECT_TRUE(devices->m_input.hostApiName.IsEmpty());
  EXPECT_TRUE(devices->m_optionText.IsEmpty());
  // An absent text empties its own field only; the output half of the same answer is still read.
  EXPECT_EQ(std::string(devices->m_output.hostApiName), "JACK");
  auto* info = dynamic_cast<CInterfaceInfoResult*>(results[2].get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->m_interfaceIndex, 3);
  EXPECT_EQ(info->m_valid, 0);
  EXPECT_TRUE(info->m_hostApiName.IsEmpty());
  EXPECT_EQ(info->m_inputCount + info->m_outputCount, 0);
  auto* none = dynamic_cast<CTrunkhostAllConnectionStatusResult*>(results[3].get());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->m_count, 0);
  EXPECT_TRUE(none->m_statuses.empty());

  // A version result keeps its name after the SOAP client's next answer.
  server.Script([](ScriptedNubraServer::Answers& a) { a.versionName = "first-version"; });
  client->GetVersion();
  // Kept until after the second answer and compared only then. Had the result merely pointed at
  // text owned by the SOAP client, the second answer would have changed it or freed it by that
  // time.
  Results first = Finish(*client);
  server.Script([](ScriptedNubraServer::Answers& a) { a.versionName = "second-version-longer"; });
  client->GetVersion();
  Results second = Finish(*client);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::string(static_cast<CVersionResult&>(*first[0]).m_versionName), "first-version");
  EXPECT_EQ(std::string(static_cast<CVersionResult&>(*second[0]).m_versionName), "second-version-longer");
}

// A failure before the call is reported just like one from the service, with code 5 and the
// channel in m_second, so the caller can tell which of its connections failed.
TEST_F(TrunkhostClientTest, AnUnresolvableServerSendsNothingAndReportsItsChannel)
{
  std::unique_ptr<CNubraClient> client = Started();
  // The top-level domain .invalid is reserved and does not resolve on any network. This request
  // fails on its first address, the next one on its second.
  client->CreateConnection(77, "alice", kPassword, "no-such-host.invalid", 1, "127.0.0.1", 2);
  client->CreateConnection(78, "alice", kPassword, "127.0.0.1", 1, "", 2);
  Results results = Finish(*client);
  ASSERT_EQ(results.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i]->m_kind, ResultType_Nubra_SoapError);
    EXPECT_EQ(results[i]->m_code, 5);
    EXPECT_EQ(results[i]->m_second, 77 + i);
  }
  EXPECT_TRUE(server.CallsOf("CreateConnection").empty());
}

// The ends of the port range are included: 0 must still be written, and 65535 must not turn
// negative as a signed 16-bit number would.
TEST(TrunkhostClientEndpoint, IsHostColonPortInDecimal)
{
  EXPECT_EQ(std::string(CNubraClient::EndpointText("127.0.0.1", 8009)), "127.0.0.1:8009");
  EXPECT_EQ(std::string(CNubraClient::EndpointText("trunkhost.local", 0)), "trunkhost.local:0");
  EXPECT_EQ(std::string(CNubraClient::EndpointText("h", 65535)), "h:65535");
}

// Direct requests return the outcome itself, so no waiting for the task list is needed here.
// StopTrunkhostAndWait() alone leaves a result in the queue as well.
TEST_F(TrunkhostClientTest, DirectRequestsAnswerOnTheCallersThread)
{
  std::unique_ptr<CNubraClient> client = Started();
  EXPECT_EQ(client->IdentifyPort(4, 1, 2, 0, 1), 1);
  EXPECT_EQ(client->GetConferenceStatus(21, 0x300000001ull), 1);
  EXPECT_EQ(client->StopTrunkhostAndWait(), 1);
  std::vector<ScriptedNubraServer::Call> calls = server.Calls();
  // Setup() makes no call to the service, so these three are all there is.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"4", "1", "2", "0", "1"}));
  // The participant number needs more than 32 bits: 0x300000001 is 3 * 4294967296 + 1 =
  // 12884901889. Cut to 32 bits it would arrive as 1.
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"21", "12884901889"}));
  EXPECT_EQ(calls[2].operation, "StopTrunkhost");
  auto stopped = client->GetNextNubraResult();
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->m_kind, ResultType_Nubra_TrunkhostStopped);

  for (const char* op : {"IdentifyPort", "GetConferenceStatus", "StopTrunkhost"})
    server.SetStatus(op, -4);
  EXPECT_EQ(client->IdentifyPort(4, 1, 2, 0, 1), 0);
  EXPECT_EQ(client->GetConferenceStatus(21, 1), -1);
  EXPECT_EQ(client->StopTrunkhostAndWait(), 0);
  auto error = client->GetNextNubraResult();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->m_kind, ResultType_Nubra_SoapError);
  // The service's own status this time, as there was an answer to take it from.
  EXPECT_EQ(error->m_code, -4);
  // Three requests failed but one error was queued: IdentifyPort() and GetConferenceStatus() tell
  // of a failure through their return values alone.
  EXPECT_EQ(client->GetNextNubraResult(), nullptr);
}

// Worker and direct requests take turns at the service: a direct one is sent only after the call
// in progress has returned.
TEST_F(TrunkhostClientTest, ADirectRequestWaitsWhileTheWorkerIsInACall)
{
  std::unique_ptr<CNubraClient> client = Started();
  server.Stall("GetStatus");
  ASSERT_EQ(client->GetStatus(), 1);
  ASSERT_TRUE(server.WaitHeld());
  // IdentifyPort() returns 0 or 1, so -1 means that it has not returned yet.
  std::atomic<int> identified{-1};
  std::thread direct([&] { identified = client->IdentifyPort(1, 2, 3, 0, 1); });
  // Gives the thread time to get as far as it can. Should it start late, the two checks below
  // still hold, so a slow machine does not make the test fail. They must not be fatal checks:
  // leaving the test before join() would destroy a running thread and end the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(identified.load(), -1);
  EXPECT_TRUE(server.CallsOf("IdentifyPort").empty());
  // Must come before join(), because the direct request cannot return while the worker's call is
  // held.
  server.Release();
  direct.join();
  EXPECT_EQ(identified.load(), 1);
  std::vector<ScriptedNubraServer::Call> calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "GetStatus");
  EXPECT_EQ(calls[1].operation, "IdentifyPort");
}

// Stopping must not depend on the service. StopTaskThread() gives up after its wait, drops all
// tasks and results, and leaves a worker that is still in its call to end by itself.
TEST_F(TrunkhostClientTest, StoppingEndsWithinTheBoundWhileTheServiceHoldsACall)
{
  LogCapture log;
  std::unique_ptr<CNubraClient> client = Started();
  ASSERT_EQ(client->GetVersion(), 1);
  Finish(*client);
  ASSERT_EQ(client->GetVersion(), 1);
  // This result is left in the queue on purpose, so that the stop has a finished result to discard
  // and the count of 0 below says something.
  ASSERT_TRUE(WaitFor([&] { return client->ResultCount() == 1; }));
  server.Stall("GetStatus");
  // 51 is the most that is sure to be accepted: the last one finds at most 50 tasks, whether or
  // not the worker has begun the first.
  for (int i = 0; i < 51; ++i)
    ASSERT_EQ(client->GetStatus(), 1);
  ASSERT_TRUE(server.WaitHeld());
  EXPECT_EQ(client->StopTaskThread(), 0);  // returns while the call is still held
  EXPECT_EQ(client->TaskCount(), 0u);
  EXPECT_EQ(client->ResultCount(), 0u);
  EXPECT_EQ(client->GetStatus(), 0);
  EXPECT_EQ(server.CallsOf("GetStatus").size(), 1u);
  // Freed while its worker is still in the call: the worker finishes alone.
  DestroyTrunkhostClient(client.release());
  // The call returns only now, after the client is gone, so whatever the worker still uses must
  // not belong to the client object. Anyone adding state for the worker has to keep to this.
  server.Release();
  // With the client freed, nothing is left to ask or join, and the worker's last log line is the
  // sign that it has ended.
  EXPECT_TRUE(WaitFor([&] {
    LogCapture::WaitForHandedOverLines();
    return log.Count("[NUBRA][TRUNKHOST] CNubraClient::NubraThreadProcessing() Ended") == 1;
  }));
  // The client is shut down twice while the call is held, by StopTaskThread() and by being freed,
  // which fits the two lines.
  EXPECT_EQ(log.Count("it ends on its own"), 2);
  // Still one after the release: the worker did not go on with the tasks that were waiting when it
  // was stopped.
  EXPECT_EQ(server.CallsOf("GetStatus").size(), 1u);
}

TEST_F(TrunkhostClientTest, TheFactoryMakesAClientReadingTheUserDataFolder)
{
  // The user data folder is the test's own.
  PelmarinConfig::Instance().SetUserConfigFolder(PString(folder.Path()));
  const std::string data(PelmarinConfig::Instance().GetUserDataPath());
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // Moved rather than copied, so the tokens can be found only in the user data folder, and a
  // client looking elsewhere would not get them.
  ASSERT_EQ(::rename(ControlFile().c_str(), (data + "/control.ini").c_str()), 0);
  TrunkhostIF* client = CreateTrunkhostClient();
  // The configuration is shared by the whole process, so the folder is given back at once. The
  // client is used only after this and must have taken what it needs from the folder while it was
  // being made.
  PelmarinConfig::Instance().SetUserConfigFolder(std::nullopt);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetStatus(), 0);  // not initialised
  EXPECT_EQ(client->Initialize("127.0.0.1", static_cast<uint16_t>(port)), 1);
  EXPECT_EQ(client->Setup(), 1);
  EXPECT_EQ(client->GetVersion(), 1);
  std::unique_ptr<CSoftpanelResult> version;
  ASSERT_TRUE(WaitFor([&] {
    std::unique_ptr<CSoftpanelResult> next = client->GetNextNubraResult();
    // The setup result is passed over, as either result may arrive at any poll. Any other kind
    // ends the wait, so an error is reported by the check below and not as a timeout.
    if (next != nullptr && next->m_kind != ResultType_Nubra_Initialized)
      version = std::move(next);
    return version != nullptr;
  }));
  EXPECT_EQ(version->m_kind, ResultType_Nubra_GetVersion);  // the file's access token was accepted
  DestroyTrunkhostClient(client);
}

// Each token falls back on its own: a key that is missing, empty, in another section or not valid
// UTF-8 gets the built-in value while the other key is still used. Loading leaves the file's
// content as it is and takes away the rights of group and others.
TEST(ControlTokensFile, TokensComeFromTheControlFileAndTheFileIsOnlyTightened)
{
  LogCapture log;
  TempFolder folder;
  const std::string file = folder.File("control.ini");
  struct Case {
    const char* what;
    const char* content;  // null: no file; "/": a folder in its place
    const char* access;
    const char* connection;
  } cases[] = {
      {"no file", nullptr, "placeHolder_Vacant", "Spacer"},
      {"both keys", "[Control]\naccessToken=file-access-9\nconnectionToken=file-connect-9\n", "file-access-9",
       "file-connect-9"},
      {"one key", "[Control]\r\nconnectionToken=file-connect-8\r\n", "placeHolder_Vacant", "file-connect-8"},
      {"empty values", "[Control]\naccessToken=\nconnectionToken=\n", "placeHolder_Vacant", "Spacer"},
      {"other section", "[Settings]\naccessToken=file-access-7\n", "placeHolder_Vacant", "Spacer"},
      {"binary", "\x01\xff[Control\n=\n\0\x7f", "placeHolder_Vacant", "Spacer"},
      // saved in Latin-1: a token the trunk host could never be given
      {"not UTF-8", "[Control]\naccessToken=file-acc\xE9ss-6\nconnectionToken=file-c\xC3\xB6nnect-6\n",
       "placeHolder_Vacant", "file-c\xC3\xB6nnect-6"},
      {"a folder", "/", "placeHolder_Vacant", "Spacer"},
      // saved by an editor that puts a UTF-8 byte-order mark first
      {"a byte-order mark", "\xEF\xBB\xBF[Control]\r\naccessToken=file-access-5\r\nconnectionToken=file-connect-5\r\n",
       "file-access-5", "file-connect-5"},
  };
  // All cases use one path, so what the last one left must go first. rmdir() fails on a file and
  // unlink() on a folder; calling both clears either, and a failure means there was nothing of
  // that sort.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::rmdir(file.c_str());
    ::unlink(file.c_str());
    if (c.content != nullptr && std::string(c.content) == "/") {
      ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    } else if (c.content != nullptr) {
      ASSERT_TRUE(TempFolder::Write(file, c.content));
      // Readable by everyone at first, so that the 0600 expected after loading can only be the
      // work of Load().
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    const std::string before = c.content != nullptr ? TempFolder::Read(file) : std::string();
    ControlTokens tokens = ControlTokens::Load(file);
    EXPECT_EQ(tokens.AccessToken(), c.access);
    EXPECT_EQ(tokens.ConnectionToken(), c.connection);
    struct stat info {};
    if (c.content == nullptr) {
      EXPECT_FALSE(TempFolder::Exists(file));  // nothing is written
    } else if (std::string(c.content) != "/") {
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      // 0644 has become 0600. This is expected even of files from which no token could be used.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      EXPECT_EQ(TempFolder::Read(file), before);
    }
  }
  EXPECT_EQ(ControlTokens::Load("").AccessToken(), "placeHolder_Vacant");
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  EXPECT_NE(text.find("The control file " + file + " has no accessToken"), std::string::npos);
  // Bytes are counted from 1: the eight of "file-acc" are followed by the Latin-1 letter as the
  // ninth. The message gives the place and not the text, which would disclose part of the token.
  EXPECT_NE(text.find("The control file " + file +
                      ": [Control] accessToken is not valid UTF-8 (at byte 9); the built-in one is used"),
            std::string::npos)
      << text;
  // "file-acc" and "file-c" are beginnings of the tokens with special letters, so a token logged
  // in part or with its odd bytes replaced is found too.
  for (const char* secret : {"file-access-9", "file-connect-9", "file-connect-8", "file-access-7", "file-acc", "file-c",
                             "file-access-5", "file-connect-5"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Both outcomes of CreateConnection() are run, since the failing path logs lines of its own, and
// so are the direct requests. The client is destroyed before the log is read, which brings in the
// lines of its shutdown.
TEST_F(TrunkhostClientTest, NoTokenOrPasswordReachesTheLogAtTheHighestLevel)
{
  LogCapture log;
  {
    std::unique_ptr<CNubraClient> client = Started();
    client->CreateConnection(9, "alice", kPassword, "127.0.0.1", 1, "localhost", 2);
    client->GetVersion();
    server.SetStatus("CreateConnection", -2);
    client->CreateConnection(10, "bob", kPassword, "localhost", 1, "127.0.0.1", 2);
    Finish(*client);
    client->StopTrunkhostAndWait();
    client->IdentifyPort(1, 1, 1, 1, 1);
  }
  ASSERT_TRUE(LogCapture::WaitForHandedOverLines());
  const std::string text = log.Text();
  // These two texts show that the lines about the connections were captured. Without them the
  // search below would also succeed on an empty log.
  EXPECT_NE(text.find("[NUBRA][TRUNKHOST] CreateConnection, Login Address 127.0.0.1"), std::string::npos);
  EXPECT_NE(text.find("[NUBRA][TRUNKHOST] ERROR:Failed to Convert Media address 127.0.0.1"), std::string::npos);
  for (const char* secret : {kAccess, kConnect, kPassword})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
