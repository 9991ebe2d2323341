// A configuration on a fresh "softpanel.ini" in a private folder, with its log
// lines captured. The folder doubles as program folder with an "advanced.ini",
// so the user data (password, history) lives in it too.
#pragma once

#include <keystation/config.h>

#include "testutil.h"

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <memory>
#include <mutex>

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override
  {
    program = dir.path + "/";
    WriteWhole(dir.path + "/advanced.ini", "");
    iniPath = dir.path + "/softpanel.ini";
    OpenConfig();
    PelmarinConfig::SetLogObserver([this](int level, const std::string& text) {
      TsaLockGuard guard(logLock);
      log.push_back(std::to_string(level) + ":" + text);
    });
  }

  void TearDown() override { PelmarinConfig::SetLogObserver(nullptr); }

  // A new configuration object on the same file (as after a restart).
  void OpenConfig()
  {
    CloseConfig();
    config = std::make_unique<PelmarinConfig>();
    store = std::make_unique<PConfig>(PString(iniPath), PString("Settings"));
    config->SetConfig(store.get());
    config->SetProgramFolder(program);
  }

  void CloseConfig()
  {
    config.reset();
    store.reset();
  }

  std::vector<std::string> TakeLog()
  {
    TsaLockGuard guard(logLock);
    std::vector<std::string> taken;
    taken.swap(log);
    return taken;
  }

  bool Logged(const std::string& line)
  {
    TsaLockGuard guard(logLock);
    for (const std::string& l : log)
      if (l == line)
        return true;
    return false;
  }

  // The raw text of a key, or "<missing>".
  std::string Stored(const char* section, const char* key)
  {
    return std::string(config->GetFromConfigFile(section, key, "<missing>"));
  }

  int Flags()
  {
    return config->HasConnectionConfigChanged() * 1 + config->HasQntConnectionConfigChanged() * 2 +
        config->HasSoundChannelConfigChanged() * 4;
  }

  TempFolder dir;
  std::string program;
  std::string iniPath;
  std::unique_ptr<PConfig> store;
  std::unique_ptr<PelmarinConfig> config;
  TsaMutex logLock;
  std::vector<std::string> log;
};
