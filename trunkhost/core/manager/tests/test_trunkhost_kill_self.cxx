// KillSelf ends the process with code 0 even while a thread of the process
// never stops: each thread gets a bounded wait, then the process ends
// without running the static destructors.
#include "managerHarness.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace managertest {
namespace {

/// A server whose thread ignores every request to end.
class StubbornServer : public TrunkhostControlServer {
 public:
  bool Start(const std::string&) override
  {
    m_thread = std::thread([] {
      for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    m_thread.detach();
    return true;
  }
  void Stop() override {}
  bool WaitForEnd(unsigned ms) override
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  void Wait() override {}
  bool IsServerThread() const override { return false; }

 private:
  std::thread m_thread;
};

using KillSelfDeathTest = ManagerTest;

TEST_F(KillSelfDeathTest, ExitsWithCodeZeroWhileAThreadNeverStops)
{
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child ends on purpose while its threads run; a thread-checking
  // build is told not to count them as leaked (the child inherits this).
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string options = std::string(tsan != nullptr ? tsan : "") + ":report_thread_leaks=0";
  ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  EXPECT_EXIT(
      {
        TrunkhostManagerSeams seams;
        seams.makeServer = [](TrunkhostCommandIF&) { return std::make_unique<StubbornServer>(); };
        seams.ivpShutdownPauseMs = 0;
        seams.exitBoundMs = 200;
        TrunkhostManager::SetSeams(seams);
        TrunkhostManager& manager = TrunkhostManager::Instance();
        manager.Init(0);
        std::thread loop([&manager] { manager.Start(); });
        while (manager.GetCycleCount() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The end runs no destructor: the test's folder goes now.
        std::error_code error;
        std::filesystem::remove_all(m_folder.Path(), error);
        // From another thread, as the server thread would call it.
        std::thread([&manager] { manager.KillSelf(); }).join();
        loop.join();
        std::exit(3);  // not reached
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace managertest
