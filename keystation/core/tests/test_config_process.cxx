// Settings written by one process and read by a fresh one, and settings used
// from several threads at once.
#include "configfixture.h"

#include <testsupport/childProcess.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

const char ChildIniVariable[] = "KS_CONFIG_CHILD_INI";

// Closing the config first leaves the file as the only link to the child process. The child gets
// its path through the environment, compares each setting and leaves a marker file next to it.
TEST_F(ConfigFixture, FreshProcessReadsWhatWasWritten)
{
  config->SetUserName("anna");
  config->SetEchoTail(512);
  config->EnableAGC(true);
  config->SetJitterRange(40, 400);
  config->SetLoginServer("login.example:6001");
  // The space at the end belongs to the device name and must survive the trip through the file.
  config->SelectPlayerSoundDevice("Speakers ");
  config->SetOnlineUserStatus(2);
  // Equals 3 * 2^32 + 1, so a store or parser that keeps 32 bits would return 1.
  config->SetDefaultIFBConf(12884901889ull);
  config->GetQuintarConfig().SetNetworkType(NetworkType(1));
  config->SetToConfigFile("Audio Config", "noiseSuppressDb ", "-21");
  CloseConfig();
  // This test program again, running only the test below.
  testsupport::ChildProcess child({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                            "--gtest_filter=ConfigChildTest.ReadsSettingsOfTheParent"},
                                   .env = {std::string(ChildIniVariable) + "=" + iniPath},
                                   .input = false});
  EXPECT_EQ(child.Finish(30000), 0) << child.Output() << child.ErrorOutput();
  // A skipped test also exits with 0, so the exit code alone does not show that the child found
  // its variable and made its checks.
  EXPECT_EQ(ReadWhole(iniPath + ".child"), "checked");
}

// Runs only as the child of the test above.
TEST(ConfigChildTest, ReadsSettingsOfTheParent)
{
  const char* ini = std::getenv(ChildIniVariable);
  if (ini == nullptr)
    GTEST_SKIP() << "runs as the child of FreshProcessReadsWhatWasWritten";
  // Declared before the config that points to it, so it is destroyed after it.
  PConfig store(PString(ini), PString("Settings"));
  PelmarinConfig config;
  config.SetConfig(&store);
  EXPECT_EQ(config.GetUserName(), "anna");
  EXPECT_EQ(config.GetEchoTail(), 512);
  EXPECT_TRUE(config.IsAGCEnabled());
  EXPECT_EQ(config.GetMinJitter(), 40u);
  EXPECT_EQ(config.GetMaxJitter(), 400u);
  EXPECT_EQ(config.GetLoginServerHost(), "login.example");
  EXPECT_EQ(config.GetSelectedPlayerSoundDevice(), "Speakers ");
  EXPECT_EQ(config.GetOnlineUserStatus(), 2);
  EXPECT_EQ(config.GetDefaultIFBConf(), 12884901889ull);
  EXPECT_EQ(config.GetQuintarConfig().GetNetworkType(), 1);
  EXPECT_EQ(config.GetNoiseSuppressDb(), -21);
  EXPECT_EQ(config.HasConnectionConfigChanged(), 0);  // flags are never stored
  if (!::testing::Test::HasFailure())
    WriteWhole(std::string(ini) + ".child", "checked");
}

// Two writers and two readers share one config without locks of their own. Readers cannot expect
// one exact result, so they check that what they get is the default or something a writer could
// have stored.
TEST_F(ConfigFixture, ConcurrentGettersAndSetters)
{
  config->SetUserName("anna");
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        config->SetEchoTail(static_cast<unsigned>(128 + (i % 8) * 64));
        // The two writers store opposite values on the same pass.
        config->EnableAGC(i % 2 == t);
        config->SetJitterRange(static_cast<unsigned>(10 + i), static_cast<unsigned>(500 + i));
        config->SetOnlineUserStatus(1 + i % 5);
        config->SetDisplayName(PString("user ") + PString(i));
        config->SetLastPlayerSoundDevices({PString(i), "x"});
        config->GetQuintarConfig().SetNetworkType(NetworkType(i % 4));
        config->ResetConnectionConfigChanged();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        const int tail = config->GetEchoTail();
        // Writers store 128 + (i % 8) * 64, which is 128 to 576 in steps of 64; the default of 256
        // fits too.
        if (tail < 128 || tail > 1024 || tail % 64 != 0)
          failed = true;
        const unsigned minJitter = config->GetMinJitter();
        if (minJitter != 60 && (minJitter < 10 || minJitter >= 160))
          failed = true;
        const int status = config->GetOnlineUserStatus();
        if (status < 1 || status > 5)
          failed = true;
        // The longest name written is user 149, eight characters.
        if (config->GetDisplayName().GetLength() > 9)
          failed = true;
        if (config->GetLastPlayerSoundDevices().GetSize() > 2)
          failed = true;
        (void)config->IsAGCEnabled();
        (void)config->HasConnectionConfigChanged();
        (void)config->HasSoundChannelConfigChanged();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_FALSE(failed.load());
  // Both writers end on i = 149, which stores 128 + 5 * 64 = 448.
  EXPECT_EQ(config->GetEchoTail() % 64, 0);
}

}  // namespace
