// Settings written by one process and read by a fresh one, and settings used
// from several threads at once.
#include "configfixture.h"

#include <atomic>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

const char ChildIniVariable[] = "KS_CONFIG_CHILD_INI";

// Runs this test program again with a filter; returns its exit status.
int RunChild(const std::string& filter, const std::string& iniPath)
{
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filterArg = "--gtest_filter=" + filter;
  const std::string envEntry = std::string(ChildIniVariable) + "=" + iniPath;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  env.push_back(envEntry);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filterArg.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
    return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigFixture, FreshProcessReadsWhatWasWritten)
{
  config->SetUserName("anna");
  config->SetEchoTail(512);
  config->EnableAGC(true);
  config->SetJitterRange(40, 400);
  config->SetLoginServer("login.example:6001");
  config->SelectPlayerSoundDevice("Speakers ");
  config->SetOnlineUserStatus(2);
  config->SetDefaultIFBConf(12884901889ull);
  config->GetQuintarConfig().SetNetworkType(NetworkType(1));
  config->SetToConfigFile("Audio Config", "noiseSuppressDb ", "-21");
  CloseConfig();
  EXPECT_EQ(RunChild("ConfigChildTest.ReadsSettingsOfTheParent", iniPath), 0);
  EXPECT_EQ(ReadWhole(iniPath + ".child"), "checked");
}

// Runs only as the child of the test above.
TEST(ConfigChildTest, ReadsSettingsOfTheParent)
{
  const char* ini = std::getenv(ChildIniVariable);
  if (ini == nullptr)
    GTEST_SKIP() << "runs as the child of FreshProcessReadsWhatWasWritten";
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

TEST_F(ConfigFixture, ConcurrentGettersAndSetters)
{
  config->SetUserName("anna");
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        config->SetEchoTail(static_cast<unsigned>(128 + (i % 8) * 64));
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
        if (tail < 128 || tail > 1024 || tail % 64 != 0)
          failed = true;
        const unsigned minJitter = config->GetMinJitter();
        if (minJitter != 60 && (minJitter < 10 || minJitter >= 160))
          failed = true;
        const int status = config->GetOnlineUserStatus();
        if (status < 1 || status > 5)
          failed = true;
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
  EXPECT_EQ(config->GetEchoTail() % 64, 0);
}

}  // namespace
