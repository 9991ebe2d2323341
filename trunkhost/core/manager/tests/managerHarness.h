// A manager under test: settings in a temporary folder (free ports, the
// file audio back end), the task loop on a thread of its own, and a task
// step the test chooses. Every test makes and deletes its own manager, so
// the tests also run one after another in one process.
#pragma once

#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostManagerLoop.h>
#include <testsupport/trunkhostSettings.h>
#include <testsupport/waitFor.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace managertest {

using testsupport::WaitFor;

class ManagerTest : public testing::Test {
 protected:
  /// Settings lines (whole sections) added to the test's ini.
  virtual std::string ExtraSettings() const { return ""; }

  void SetUp() override
  {
    const std::string ini = m_folder.File("trunkhost.ini");
    ASSERT_TRUE(testsupport::TempFolder::Write(ini, testsupport::TrunkhostTestIni(m_ports, ExtraSettings())));
    m_config = std::make_unique<PConfig>(PString(ini), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_config.get());
  }

  void TearDown() override
  {
    testsupport::StopManagerLoop(m_loop);
    testsupport::DeleteManager();
    TrunkhostConfig::Instance().Attach(nullptr);
  }

  /// Makes the manager with the test's task step (null: the default one).
  TrunkhostManager& Make(std::function<bool(TrunkhostManager&, TrunkhostTask&)> step = nullptr)
  {
    TrunkhostManagerSeams seams;
    seams.processTask = std::move(step);
    seams.ivpShutdownPauseMs = 0;
    TrunkhostManager::SetSeams(seams);
    return TrunkhostManager::Instance();
  }

  /// Init and the task loop on its own thread.
  void StartLoop(TrunkhostManager& manager, int keepAliveSeconds = 0)
  {
    m_loop = testsupport::StartManagerLoop(manager, keepAliveSeconds);
    ASSERT_TRUE(WaitFor([&] { return manager.GetCycleCount() > 0; }));
  }

  /// Waits until the loop has run n more cycles.
  bool Cycles(TrunkhostManager& manager, uint64_t n)
  {
    const uint64_t until = manager.GetCycleCount() + n;
    return WaitFor([&] {
      manager.WakeUp();
      return manager.GetCycleCount() >= until;
    });
  }

  int Create(TrunkhostManager& manager, const char* user, const char* server = "srv", const char* password = "pw")
  {
    return manager.CreateConnection(user, password, server, 7000, "media", 6001, 1);
  }

  testsupport::TempFolder m_folder;
  testsupport::TrunkhostTestPorts m_ports;
  std::unique_ptr<PConfig> m_config;
  std::thread m_loop;
};

/// A task step that keeps every task active.
inline bool KeepTasks(TrunkhostManager&, TrunkhostTask&)
{
  return true;
}

}  // namespace managertest
