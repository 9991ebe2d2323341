/*
 * Checks the manager's commands in groups, each test with its own settings folder and manager from
 * the shared fixture. Most tests start no task loop, so a queued action stays on its task until
 * the test dequeues it and compares its type and value. Tests of settings write through the
 * manager and read back from the shared configuration object or from the ini behind it. The tests
 * on device polling, on log contents and on concurrent commands do start the loop, and then wait
 * for conditions instead of fixed times.
 */
#include "managerHarness.h"

#include <trunkhost/portaudio/portAudioInfoManager.h>

#include <testsupport/soapPeers.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace managertest {
namespace {

// Calls each operation once and compares the activity stamp before and after. No loop is started,
// so a changed stamp comes from the call itself.
TEST_F(ManagerTest, WhichOperationsRecordActivity)
{
  TrunkhostManager& manager = Make(KeepTasks);
  manager.Init(100);
  const int id = Create(manager, "a");
  std::string text;
  struct Case {
    const char* name;
    std::function<void()> call;
    // Expected answer. Reading or writing does not decide it: GetConnectionStatus records,
    // GetConnectionLastActionError does not, and neither does SetConnectionData.
    bool records;
  } cases[] = {
      {"HasAudioDeviceStatusChanged", [&] { manager.HasAudioDeviceStatusChanged(); }, true},
      {"GetConnectionStatus", [&] { manager.GetConnectionStatus(id); }, true},
      {"GetConnectionData", [&] { manager.GetConnectionData(id); }, true},
      {"CreateConnection", [&] { Create(manager, "b"); }, true},
      {"RequestContacts", [&] { manager.RequestContacts(id); }, true},
      {"PauseMedia", [&] { manager.PauseMedia(id, 0); }, true},
      {"SetAudioGains", [&] { manager.SetAudioGains(id, 1, 2); }, true},
      {"GetMajorVersion", [&] { manager.GetMajorVersion(); }, true},
      {"ReconnectAllConnections", [&] { manager.ReconnectAllConnections(true); }, true},
      {"GetConnectionLastActionError", [&] { manager.GetConnectionLastActionError(id); }, false},
      {"GetAllConnection", [&] { manager.GetAllConnection(text); }, false},
      {"Command", [&] { manager.Command(1000, 0); }, false},
      {"SetConnectionData", [&] { manager.SetConnectionData(id, "x"); }, false},
      {"OnEvent", [&] { manager.OnEvent(nullptr); }, false},
      {"OnAudioDeviceDisconnect", [&] { manager.OnAudioDeviceDisconnect(nullptr, 0); }, false},
      {"GetGlobalConfiguration", [&] { manager.GetGlobalConfiguration("Audio:codec", text); }, false},
      {"SetGlobalConfiguration", [&] { manager.SetGlobalConfiguration(""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read afresh for each row, so that a row that records cannot make the next one appear to.
    const int64_t before = manager.GetLastActivity();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the stamp has microseconds
    c.call();
    EXPECT_EQ(manager.GetLastActivity() != before, c.records);
  }
  // ShutDownApplication last: it prepares the shutdown.
  const int64_t before = manager.GetLastActivity();
  // Without the pause, a wrongly recorded stamp could equal the old one and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(manager.ShutDownApplication(5));
  EXPECT_EQ(manager.GetLastActivity(), before);
}

// Answers that need neither a connection nor the task loop.
TEST_F(ManagerTest, AnsweredAtOnce)
{
  TrunkhostManager& manager = Make(KeepTasks);
  char* version = manager.GetVersion();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "2.7.1.1_win32");
  // The version is a C string owned by the caller and released with free, not delete.
  std::free(version);
  EXPECT_EQ(manager.GetMajorVersion(), 2);
  EXPECT_EQ(manager.GetMinorVersion(), 7);
  EXPECT_EQ(manager.GetBuildVersion(), 1);
  EXPECT_EQ(manager.GetPatchVersion(), 1);
  EXPECT_EQ(manager.GetCurrentSoftwareSize(), -1);
  EXPECT_EQ(manager.GetCurrentSoftwareFile(), "");
  EXPECT_FALSE(manager.IdentifyAudioDevicePort(0, 0, 0, 0));
  // Of these commands only 1000 and 2000 are accepted with 0; the neighbour 1001, zero and the
  // negative number give -1.
  struct Case {
    int command;
    int result;
  } commands[] = {{1000, 0}, {2000, 0}, {1001, -1}, {0, -1}, {-1000, -1}};
  for (const Case& c : commands)
    EXPECT_EQ(manager.Command(c.command, 5), c.result) << c.command;
  // The caller owns the returned queue, so the unique_ptr deletes it.
  std::unique_ptr<TrunkhostErrorQueue> errors(manager.RetrieveErrorQueue());
  EXPECT_NE(errors, nullptr);
}

// The result is the number of connections; their ids go into the string, which is replaced and not
// appended to.
TEST_F(ManagerTest, AllConnectionsAsText)
{
  TrunkhostManager& manager = Make(KeepTasks);
  // A non-empty start shows that the string is cleared even when there is no connection to list.
  std::string list = "stale";
  EXPECT_EQ(manager.GetAllConnection(list), 0);
  EXPECT_EQ(list, "");
  const int a = Create(manager, "a");
  const int b = Create(manager, "b");
  EXPECT_EQ(manager.GetAllConnection(list), 2);
  // Ids stand in order of creation with a semicolon between them and none at the end: ids 1 and 2
  // would read "1;2".
  EXPECT_EQ(list, std::to_string(a) + ";" + std::to_string(b));
}

// Each row's call must put exactly one action on the right queue of the task with that id, and
// must fail for an id without a task.
TEST_F(ManagerTest, QueuedOperationsReachTheirTask)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  // Only one connection is made here, so this id has no task.
  const int none = id + 100;
  using Task = TrunkhostTask;
  struct Case {
    const char* name;
    std::function<bool(int)> call;
    int32_t otherType;  // -1: a conference action
    int32_t conferenceType;
    // Shows which argument travels as the value: SetStatus(c, 1, 2, 3, 4) carries 2 and
    // UpdateConference(c, 9, 5) carries 5. Mute and unmute share one type and differ only here, as
    // 1 and 0.
    int32_t value;
  } cases[] = {
      {"RequestContacts", [&](int c) { return manager.RequestContacts(c); }, 6, 0, 0},
      {"RequestConference", [&](int c) { return manager.RequestConference(c); }, 7, 0, 0},
      {"RequestContactGroups", [&](int c) { return manager.RequestContactGroups(c); }, 8, 0, 0},
      {"RequestChannels", [&](int c) { return manager.RequestChannels(c); }, 9, 0, 0},
      {"SelectPartition", [&](int c) { return manager.SelectPartition(c, 4); }, 10, 0, 4},
      {"SelectRole", [&](int c) { return manager.SelectRole(c, 5); }, 11, 0, 5},
      {"SetStatus", [&](int c) { return manager.SetStatus(c, 1, 2, 3, 4); }, 12, 0, 2},
      {"SendInvite", [&](int c) { return manager.SendInvite(c, 3, nullptr, 9, 10); }, 13, 0, 3},
      {"SendChatMsg", [&](int c) { return manager.SendChatMsg(c, 1, "u", nullptr, 2); }, 14, 0, 0},
      {"SetICMode", [&](int c) { return manager.SetICMode(c, 2); }, 15, 0, 2},
      {"RequestPublicConfList", [&](int c) { return manager.RequestPublicConfList(c); }, -1, Task::GET_CONFS, 0},
      {"UpdateConference", [&](int c) { return manager.UpdateConference(c, 9, 5); }, -1, Task::CHANGE_STATUS, 5},
      {"SetConferenceVolume", [&](int c) { return manager.SetConferenceVolume(c, 9, 65535); }, -1, Task::SET_VOLUME,
       65535},
      {"MuteConference", [&](int c) { return manager.MuteConference(c, 9); }, -1, Task::SET_MUTE, 1},
      {"UnmuteConference", [&](int c) { return manager.UnmuteConference(c, 9); }, -1, Task::SET_MUTE, 0},
      {"SetConferenceCall", [&](int c) { return manager.SetConferenceCall(c, 9, 1); }, -1, Task::SET_CALL, 1},
      {"SendConferenceRMK", [&](int c) { return manager.SendConferenceRMK(c, 9); }, -1, Task::SET_RMK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call(none));
    ASSERT_TRUE(c.call(id));
    PSafePtr<TrunkhostTask> task = manager.FindAnyTask(id);
    EXPECT_TRUE(task->AreActionsPending());
    // A row with type 6 to 15 is looked for on the general queue; -1 sends the check to the
    // conference queue, where conferenceType applies.
    if (c.otherType >= 0) {
      auto action = task->DequeueOtherCallAction();
      ASSERT_NE(action, nullptr);
      EXPECT_EQ(action->type, c.otherType);
      EXPECT_EQ(action->value, c.value);
    } else {
      auto action = task->DequeueConferenceAction();
      ASSERT_NE(action, nullptr);
      EXPECT_EQ(action->type, c.conferenceType);
      EXPECT_EQ(action->value, c.value);
    }
    // After one dequeue both queues must be empty, which rules out a second action or one on the
    // wrong queue.
    EXPECT_FALSE(task->HasOtherCallActions());
    EXPECT_FALSE(task->HasConferenceActions());
    // Resets the flag, so that the next row's pending check passes only if its own call sets it.
    task->ClearActionsPending();
  }
}

// Direction 1 makes a playback route; the other values tried, 0, 7 and -1, do not. Odd directions
// are still queued, not refused.
TEST_F(ManagerTest, RoutesAreQueuedByDirection)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  struct Case {
    bool attach;
    int direction;
    bool playback;
    // Attaching queues level 100 and detaching queues level 0, so a detach is told apart by its
    // level.
    int32_t level;
  } cases[] = {{true, 1, true, 100}, {false, 0, false, 0}, {true, 7, false, 100}, {true, -1, false, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    const bool queued = c.attach ? manager.AttachConnectionToAudioDevice(3, id, 1, 2, c.direction)
                                 : manager.DetachConnectionFromAudioDevice(3, id, 1, 2, c.direction);
    ASSERT_TRUE(queued);
    // Taking the route off in each round leaves the queue empty for the next row.
    auto route = manager.FindAnyTask(id)->DequeueAudioRouteAction();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->isPlayback, c.playback);
    EXPECT_EQ(route->level, c.level);
    EXPECT_EQ(route->transactNbr, 3);
  }
  EXPECT_FALSE(manager.AttachConnectionToAudioDevice(3, id + 1, 1, 2, 1));
}

// The task already holds conference, statistics and route data, yet the getters give it out only
// in the status TaskStatus_CallInProgress.
TEST_F(ManagerTest, CallDataOnlyWhileTheCallIsInProgress)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  PSafePtr<TrunkhostTask> task = manager.FindAnyTask(id);
  // The data is stored before either status is set, so the empty answers below come from the
  // status and not from missing data.
  task->UpdateConferenceState(9, 3);
  task->UpdateStatistics(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  task->UpdateCurrentAudioRoutes(std::unique_ptr<TrunkhostAudioRoute>(TrunkhostAudioRoute::Create(1, 2, 3, true, 100)));

  task->SetTaskStatus(TaskStatus_SettingUpCall, 0);
  // Three failures have their own codes: -2 without a call in progress, -1 for an unknown
  // conference during a call, and -10 for an unknown connection.
  EXPECT_EQ(manager.GetConferenceStatus(id, 9), -2);
  EXPECT_EQ(manager.GetStatistics(id).packetsIncoming, 0u);
  EXPECT_EQ(manager.GetConnectionAudioRouteList(0, id), nullptr);

  task->SetTaskStatus(TaskStatus_CallInProgress, 0);
  EXPECT_EQ(manager.GetConferenceStatus(id, 9), 3);
  EXPECT_EQ(manager.GetConferenceStatus(id, 8), -1);
  // The 2 is the second argument given to UpdateStatistics above.
  EXPECT_EQ(manager.GetStatistics(id).packetsIncoming, 2u);
  // The caller owns the returned list and must delete it; null means there is nothing to give.
  std::unique_ptr<TrunkhostAudioRouteList> routes(manager.GetConnectionAudioRouteList(0, id));
  ASSERT_NE(routes, nullptr);
  EXPECT_EQ(routes->GetSize(), 1);

  EXPECT_EQ(manager.GetConferenceStatus(id + 1, 9), -10);
  EXPECT_EQ(manager.GetStatistics(id + 1).inactiveCount, 0u);
  EXPECT_EQ(manager.GetConnectionAudioRouteList(0, id + 1), nullptr);
  EXPECT_EQ(manager.GetConnectionLastActionError(id + 1), "");
  // Results gather in order, joined by commas, and reading them empties the store: 4 and -2 read
  // "4,-2" once, then "".
  task->SetActionResult(4);
  task->SetActionResult(-2);
  EXPECT_EQ(manager.GetConnectionLastActionError(id), "4,-2");
  EXPECT_EQ(manager.GetConnectionLastActionError(id), "");
}

// With a task but no call, pausing and resuming still return true; only an unknown id gives false.
// The remaining operations return nothing, so the test just runs them in that state.
TEST_F(ManagerTest, ImmediateOperationsWithoutACall)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  EXPECT_TRUE(manager.PauseMedia(id, 0));
  EXPECT_TRUE(manager.ResumeMedia(id, 2));
  EXPECT_FALSE(manager.PauseMedia(id + 1, 0));
  EXPECT_FALSE(manager.ResumeMedia(id + 1, 0));
  manager.SetSilenceDetectParameters(id, 1, 2, 3, 4, 5);
  manager.SetAudioGains(id + 1, 1, 2);
  manager.SetEchoCancelParameters(id, 1);
  manager.SetFFTDetectionParameters(id, 1);
  manager.SetAudioGainOffsets(id, 1, 1);
}

TEST_F(ManagerTest, TaskStrings)
{
  TrunkhostManager& manager = Make(KeepTasks);
  const int id = Create(manager, "a");
  manager.SetConnectionUserId(id, 77);
  manager.SetConnectionDataString(id, "data");
  manager.SetConnectionInfoString(id, "info");
  // A null string leaves the stored one alone, so "info" is still expected below.
  manager.SetConnectionInfoString(id, nullptr);
  // Writing to an unknown id must not reach this task, whose user id stays 77.
  manager.SetConnectionUserId(id + 1, 1);
  PSafePtr<TrunkhostTask> task = manager.FindAnyTask(id);
  EXPECT_EQ(task->GetUserId(), 77u);
  EXPECT_EQ(task->GetDataString(), "data");
  EXPECT_EQ(task->GetInfoString(), "info");
}

// The loss protection level may be lowered before it is stored, depending on codec and rate, while
// codec and rate are kept as given.
TEST_F(ManagerTest, ConnectionSettingsCorrections)
{
  TrunkhostManager& manager = Make(KeepTasks);
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  struct Case {
    int codec, rate, protect;
    // Level 2 becomes 1 for codec 64 at 16000, but stays 2 for the same codec at 8000 and for
    // codec 32 at 16000.
    int32_t stored;
  } cases[] = {{64, 16000, 2, 1}, {64, 8000, 2, 2}, {32, 16000, 2, 2}, {64, 48000, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << "/" << c.rate << "/" << c.protect);
    manager.SetConnectionParameters(1, c.protect, c.codec, c.rate, 20);
    // Read from the ini itself; the default of -1 matches no row, so a value that was never
    // written fails.
    EXPECT_EQ(m_config->GetInteger("Connection", "lossProtectionLevel", -1), c.stored);
    EXPECT_EQ(config.GetCodec(), c.codec);
    EXPECT_EQ(config.GetCodecSamplingRate(), c.rate);
  }
  // Clears the reconnect mark left by the changes above; otherwise the last check could not show
  // that storing the same values again asks for no reconnect.
  manager.ReconnectAllConnections(false);
  manager.SetConnectionParameters(1, 1, 64, 48000, 20);  // as stored
  EXPECT_FALSE(manager.IsReconnectRequired());
}

// The codec family, sampling rate and frame duration judged by the media
// path's rules, with the sound driver at 48 kHz unless a case says.
TEST_F(ManagerTest, ConnectionFormatsAreJudgedByTheMediaPath)
{
  TrunkhostManager& manager = Make(KeepTasks);
  struct Case {
    int codec, rate, duration;
    // 0 accepts the format. In these rows -7 goes with the sampling rate, -8 with a duration that
    // is too short, -9 with one that is too long and -10 with the codec. When several checks fail
    // the later one wins: rate 12345 with duration 0 gives -8.
    int result;
    // Rows that leave out the last two fields get a 48000 driver that is not aligned. At that rate
    // 32 ms are 1536 samples and pass, while 33 ms are 1584 and give -9.
    int driverRate = 48000;
    bool aligned = false;
  } cases[] = {
      {64, 8000, 20, 0},
      {64, 16000, 10, 0},
      {64, 24000, 20, 0},
      {64, 32000, 20, 0},
      {64, 48000, 30, 0},
      {32, 16000, 20, 0},
      {32, 16000, 7, 0},  // a 5 ms packet
      {512, 8000, 20, 0},
      {512, 16000, 20, 0},
      {512, 32000, 20, 0},
      {64, 0, 20, -7},
      {64, 12345, 20, -7},
      {32, 8000, 20, -7},
      {512, 24000, 20, -7},
      {64, 16000, 20, -7, 44100},  // no resampler between the two
      {64, 16000, 20, 0, 44100, true},  // the driver follows the codec
      {64, 16000, 0, -8},
      {32, 16000, 3, -8},
      {512, 16000, 19, -8},
      {64, 12345, 0, -8},  // the last failed check
      {64, 16000, 40, -9},
      {64, 48000, 32, 0},  // the largest that fits
      {64, 48000, 33, -9},
      {512, 16000, 40, -9},
      {32, 16000, 33, -9},  // a 30 ms packet fits; 33 ms of the driver's buffer do not
      {256, 16000, 20, -10},
      {100, 16000, 20, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << "/" << c.rate << "/" << c.duration << " driver " << c.driverRate
                                    << (c.aligned ? " aligned" : ""));
    // The check takes no driver rate as an argument, so it is set here. Both keys are written for
    // every row, or a row would inherit 44100 or the alignment from the one before.
    m_config->SetInteger("Audio", "driverSamplingRate", c.driverRate);
    m_config->SetBoolean("Audio", "isDriverAlignedToCodecSamplingRate", c.aligned);
    EXPECT_EQ(manager.CheckConnectionFormat(c.codec, c.rate, c.duration), c.result);
  }
}

// One silence mode argument becomes two settings, detection and suppression, and voice activity
// detection overrides it.
TEST_F(ManagerTest, AudioProcessingSettingsCorrections)
{
  TrunkhostManager& manager = Make(KeepTasks);
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  struct Case {
    bool vad;
    int silenceMode;
    // Modes 1 and 2 switch both on, mode 3 only detection, and 0 or the unknown 9 neither. With
    // voice activity detection on, mode 1 also ends as 0 and 0.
    int32_t detection, suppression;
  } cases[] = {{true, 1, 0, 0},  {false, 3, 1, 0}, {false, 1, 1, 1}, {false, 2, 1, 1},
               {false, 9, 0, 0}, {false, 0, 0, 0}, {true, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vad << "/" << c.silenceMode);
    manager.SetAudioProcessingParameters(20, 40, 200, 10, true, c.silenceMode, c.vad, false, true, false);
    EXPECT_EQ(config.GetSilenceDetection(), c.detection);
    EXPECT_EQ(config.GetSilenceSuppression(), c.suppression);
    EXPECT_EQ(config.GetVoiceActivityDetection(), c.vad ? 1 : 0);
  }
  manager.ReconnectAllConnections(false);
  // Repeats the last row, so nothing changes; the next call differs only in its eighth argument,
  // and that alone requires a reconnect.
  manager.SetAudioProcessingParameters(20, 40, 200, 10, true, 0, true, false, true, false);
  EXPECT_FALSE(manager.IsReconnectRequired());
  manager.SetAudioProcessingParameters(20, 40, 200, 10, true, 0, true, true, true, false);
  EXPECT_TRUE(manager.IsReconnectRequired());
}

// A changed name or id requires a reconnect; a null name with the same id changes nothing.
TEST_F(ManagerTest, MasterUserSettings)
{
  TrunkhostManager& manager = Make(KeepTasks);
  manager.SetMasterUserCredentials("boss", 12);
  EXPECT_EQ(TrunkhostConfig::Instance().GetMasterUserName(), "boss");
  EXPECT_EQ(TrunkhostConfig::Instance().GetMasterUserId(), 12);
  EXPECT_TRUE(manager.IsReconnectRequired());
  manager.ReconnectAllConnections(false);
  manager.SetMasterUserCredentials(nullptr, 12);  // absent name: unchanged
  EXPECT_EQ(TrunkhostConfig::Instance().GetMasterUserName(), "boss");
  EXPECT_FALSE(manager.IsReconnectRequired());
}

// Follows the device register from its unpolled state through the first poll made by the running
// loop: the change is reported once, and later queries must carry the current transaction number.
TEST_F(ManagerTest, DevicePollReportsTheFirstChangeOnce)
{
  PortAudioInfoManager& devices = PortAudioInfoManager::Instance();
  // The register belongs to the process and outlives each test's manager, so its first state can
  // be seen only if no loop has polled it yet.
  if (devices.GetTransactionNumber() != PortAudioInfoManager::kFirstTransaction)
    GTEST_SKIP() << "the process's device register was polled by an earlier test";
  TrunkhostManager& manager = Make(KeepTasks);
  TrunkhostAudioDeviceConfigStatus before = manager.HasAudioDeviceStatusChanged();
  EXPECT_TRUE(before.errorOccurred);  // not polled yet
  EXPECT_EQ(manager.GetNumberOfAudioDevices(before.transactionNumber), -1);

  StartLoop(manager);
  // Waits for the loop's first poll, which moves the number on; asking earlier would give the
  // error answer above again.
  ASSERT_TRUE(WaitFor([&] { return devices.GetTransactionNumber() != PortAudioInfoManager::kFirstTransaction; }));
  const TrunkhostAudioDeviceConfigStatus first = manager.HasAudioDeviceStatusChanged();
  EXPECT_TRUE(first.statusChanged);
  EXPECT_FALSE(first.errorOccurred);
  EXPECT_TRUE(manager.IsTransactionNumberValid(first.transactionNumber));
  const int count = manager.GetNumberOfAudioDevices(first.transactionNumber);
  EXPECT_GT(count, 0);
  // The file back end lists a device without channels (not valid) and the
  // file device.
  EXPECT_EQ(manager.GetAudioDeviceInformation(first.transactionNumber, 0).index, -1);
  const TrunkhostAudioDeviceInfo device = manager.GetAudioDeviceInformation(first.transactionNumber, 1);
  EXPECT_EQ(device.index, 1);
  ASSERT_NE(device.deviceLabel, nullptr);
  EXPECT_STREQ(device.deviceLabel, "File");
  EXPECT_GT(device.maxInputChannels, 0);

  // Asking again without a new change keeps the number but no longer reports a change.
  const TrunkhostAudioDeviceConfigStatus second = manager.HasAudioDeviceStatusChanged();
  EXPECT_FALSE(second.statusChanged);
  EXPECT_EQ(second.transactionNumber, first.transactionNumber);

  // A stale number or an index out of range: the no-device answers.
  EXPECT_FALSE(manager.IsTransactionNumberValid(first.transactionNumber - 1));
  EXPECT_EQ(manager.GetNumberOfAudioDevices(first.transactionNumber - 1), -1);
  // Valid indexes run from 0 to count - 1, so count itself is the first one past the end.
  for (int index : {-1, count, 1000}) {
    const TrunkhostAudioDeviceInfo none = manager.GetAudioDeviceInformation(first.transactionNumber, index);
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.hostApiName, nullptr);
  }
  EXPECT_EQ(manager.GetAudioDeviceInformation(first.transactionNumber - 1, 0).index, -1);
}

class TraceLevelSeven : public ManagerTest {
 protected:
  // Must be an override, because SetUp writes the ini and attaches the settings before the test
  // body runs.
  std::string ExtraSettings() const override { return "[Settings]\ntraceLevel=7\n"; }
};

// Runs a connection through creation, a duplicate request, several loop cycles and its end at
// trace level 7, then searches the log for the password.
TEST_F(TraceLevelSeven, PasswordsNeverReachTheLog)
{
  // Capturing starts before the manager exists, so its earliest lines are searched too.
  testsupport::LogCapture capture;
  // Without an argument the default task step runs, so what that step logs is covered as well.
  TrunkhostManager& manager = Make();
  StartLoop(manager);
  const char* marker = "Pw-Marker-4711";
  const int id = manager.CreateConnection("alice", marker, "srv", 7000, "media", 6001, 1, 2, 300);
  Create(manager, "alice", "srv", marker);  // a duplicate
  EXPECT_TRUE(Cycles(manager, 3));
  manager.DestroyConnection(id);
  EXPECT_TRUE(Cycles(manager, 3));
  const std::string text = capture.Text();
  // Proves that the log was really captured; with an empty text the search for the password would
  // succeed without showing anything.
  EXPECT_NE(text.find("CreateConnection()"), std::string::npos);
  EXPECT_EQ(text.find(marker), std::string::npos);
}

// One thread issues commands on 300 connections and destroys some, while the loop steps the same
// tasks; afterwards everything must wind down to a known count.
TEST_F(ManagerTest, CommandsFromAnotherThreadWhileTheLoopSteps)
{
  std::atomic<uint64_t> steps{0};
  // Takes at most one action from each queue and adds a result, so both threads work on the same
  // queues. Returning true keeps the task until its clearing is requested.
  TrunkhostManager& manager = Make([&steps](TrunkhostManager&, TrunkhostTask& task) {
    ++steps;
    task.DequeueOtherCallAction();
    task.DequeueConferenceAction();
    task.DequeueAudioRouteAction();
    task.SetActionResult(1);
    return !task.IsClearingRequested();
  });
  StartLoop(manager);
  std::vector<int> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(manager.CreateConnectionNoAuth(("panel" + std::to_string(i)).c_str(), uint32_t(i), "media", 6001));
  std::atomic<bool> stop{false};
  std::thread commands([&] {
    std::string list;
    for (int round = 0; !stop.load(); ++round) {
      const int id = ids[size_t(round) % ids.size()];
      manager.RequestContacts(id);
      manager.UpdateConference(id, 9, round % 4);
      manager.AttachConnectionToAudioDevice(0, id, 0, round % 8, round % 2);
      manager.SetConnectionData(id, "data");
      manager.GetConnectionData(id);
      manager.GetConnectionStatus(id);
      manager.GetConnectionLastActionError(id);
      manager.GetStatistics(id);
      manager.PauseMedia(id, 0);
      manager.GetAllConnection(list);
      // Every fiftieth round ends one connection: round 0 the first, round 50 the second. Its id
      // stays in the list, so later rounds also address connections that are ending or gone.
      if (round % 50 == 0)
        manager.DestroyConnection(ids[size_t(round / 50) % ids.size()]);
    }
  });
  // Lets the loop make over 3000 steps alongside the commands before they are stopped.
  EXPECT_TRUE(WaitFor([&] { return steps.load() > 3000; }, 30000));
  stop.store(true);
  // Joined before the final clearing, so no command runs during the counts below.
  commands.join();
  // Id 0 addresses all connections that are left, not a single one.
  EXPECT_TRUE(manager.DestroyConnection(0));
  // The step refers to the local counter and the loop runs on until TearDown, so no task may still
  // be active when this body ends.
  EXPECT_TRUE(WaitFor([&] {
    manager.WakeUp();
    return manager.GetActiveTaskCount() == 0;
  }));
  // Further cycles give the loop time to trim the finished tasks down to the number it keeps.
  EXPECT_TRUE(Cycles(manager, 2));
  EXPECT_EQ(manager.GetInactiveTaskCount(), TrunkhostManager::kInactiveTasksKept);
}

}  // namespace
}  // namespace managertest
