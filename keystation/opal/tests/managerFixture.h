// The media engine's manager in tests: the configuration singleton on a
// private file for the whole process, a recording panel core, and the
// manager's threads stopped before the process ends. The manager itself is
// made once per process and never destroyed.
#pragma once

#include "recordingCore.h"

#include <mediaengine/pelmarinOpalManager.h>

#include <testsupport/schedulerThread.h>
#include <testsupport/waitFor.h>

#include <keystation/config.h>

#include <ptlib/config.h>
#include <ptlib/sockets.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace mediatest {

inline constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// The folder of the process's configuration file, removed with what is in
// it when the process ends.
class ProcessConfigFolder {
 public:
  static const std::string& Path() { return Instance().path; }
  // Removes it at once, for a process that ends without running destructors
  // (a death test's child ending with std::_Exit).
  static void Remove()
  {
    std::error_code error;
    std::filesystem::remove_all(Instance().path, error);
  }

 private:
  ProcessConfigFolder()
  {
    char pattern[] = "/tmp/ks_opalmgrXXXXXX";
    if (mkdtemp(pattern) == nullptr)
      std::abort();
    path = pattern;
  }
  ~ProcessConfigFolder() { Remove(); }
  ProcessConfigFolder(const ProcessConfigFolder&) = delete;
  ProcessConfigFolder& operator=(const ProcessConfigFolder&) = delete;
  static ProcessConfigFolder& Instance()
  {
    static ProcessConfigFolder folder;
    return folder;
  }
  std::string path;
};

// The configuration singleton on a private file that lives as long as the
// process (the manager reads it from its own threads), installed again on
// every call: other tests of the program install files of their own.
inline PelmarinConfig& TestConfig()
{
  static PConfig* const store =
      new PConfig(PString(ProcessConfigFolder::Path() + "/softpanel.ini"), PString("Settings"));
  PelmarinConfig::Instance().SetConfig(store);
  PelmarinConfig::Instance().SetProgramFolder(PString(ProcessConfigFolder::Path()));
  return PelmarinConfig::Instance();
}

inline void Set(const char* section, const char* key, const std::string& value)
{
  TestConfig().SetToConfigFile(section, key, PString(value));
}

// The server call goes to the log-in server's host on the media server's port.
inline void PointServerAt(WORD port)
{
  Set("Client Config", "usemediaip", "false");
  Set("Client Config", "loginserver", "127.0.0.1:1");
  Set("Client Config", "mediaserver", "server.invalid:" + std::to_string(port));
}

// A UDP port that is bound for the test's life but never answers.
class SilentPeer {
 public:
  SilentPeer() { socket.Listen(PIPSocket::Address("127.0.0.1"), 0); }
  WORD Port() const { return socket.GetPort(); }

 private:
  PUDPSocket socket;
};

// The manager's threads stop before the process tears its libraries down.
class StopManagerAtExit : public ::testing::Environment {
 public:
  void TearDown() override { CPelmarinOpalManager::ShutdownAtExit(); }
};
inline const auto* const g_stopAtExit = ::testing::AddGlobalTestEnvironment(new StopManagerAtExit);

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    testsupport::SchedulerThread::EnsureRunning();
    TestConfig();
    Set("Client Config", "usemediaip", "false");
    Set("Client Config", "loginserver", "server.invalid:6001");
    Set("Client Config", "mediaserver", "server.invalid:6001");
  }
  void TearDown() override
  {
    if (manager == nullptr)
      return;
    manager->HangupCall("*");
    EXPECT_TRUE(manager->WaitForAllCallsCleared(PTimeInterval(0, 15)));
  }
  // Starts the server call as the panel does (user "anna", id 17, call 4,
  // kind 0); its token, empty when refused.
  PString StartServerCall()
  {
    CallInfo info;
    info.kind = 0;
    info.networkTimeout = 60;
    return Manager().InitAndStart("anna", kKey, 17, 4, &info);
  }
  // Whether the core heard within 15 s that the call of token is established.
  bool WaitUntilEstablished(const PString& token)
  {
    const std::string established = "SetCallEstablished(" + std::string(token) + ",";
    return testsupport::WaitFor([&] { return !core.Events(established).empty(); }, 15000);
  }
  CPelmarinOpalManager& Manager()
  {
    if (manager == nullptr)
      manager = CPelmarinOpalManager::Instance();
    return *manager;
  }

  RecordingCore core;
  CPelmarinOpalManager* manager = nullptr;
};

}  // namespace mediatest
