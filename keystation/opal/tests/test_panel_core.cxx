// The installed panel core and the reports in progress inside it: a
// withdrawal waits for the other threads' reports, never for the calling
// thread's own, and no report enters once it has begun.
#include "recordingCore.h"

#include <testsupport/waitFor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::WaitFor;

// A report another thread holds until the test lets it go.
class HeldReport {
 public:
  HeldReport()
      : m_thread([this] {
          const auto report = IPanelCore::Current();
          std::unique_lock<std::mutex> lock(m_mutex);
          m_inside = report.Installed();
          m_changed.notify_all();
          m_changed.wait(lock, [this] { return m_letGo; });
          lock.unlock();
          report->SetCallCleared("held", 0);
        })
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_inside.has_value(); });
  }
  ~HeldReport()
  {
    LetGo();
    m_thread.join();
  }
  bool Inside()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inside.value_or(false);
  }
  void LetGo()
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_letGo = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<bool> m_inside;
  bool m_letGo = false;
  std::thread m_thread;
};

}  // namespace

// A report may end the core it is in (the withdrawal runs inside it): the
// withdrawal waits for the report another thread has inside, not for its
// own thread's, and reports made after it began go to the logging default.
TEST(PanelCore, AWithdrawalFromInsideAReportWaitsOnlyForTheOtherThreads)
{
  mediatest::RecordingCore core;
  HeldReport other;
  ASSERT_TRUE(other.Inside());
  std::atomic<bool> withdrawn{false};
  std::thread withdrawer([&] {
    const auto report = IPanelCore::Current();
    report->SetCallCleared("own", 0);
    IPanelCore::Withdraw(&core);
    withdrawn = true;
    EXPECT_FALSE(IPanelCore::Current().Installed());
  });
  ASSERT_TRUE(WaitFor([] { return !IPanelCore::Current().Installed(); }, 20000));
  EXPECT_FALSE(withdrawn) << "returned while another thread's report was inside";
  EXPECT_EQ(2, IPanelCore::ReportsInProgress());
  other.LetGo();
  withdrawer.join();
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(0, IPanelCore::ReportsInProgress());
  EXPECT_EQ(core.Events(), (std::vector<std::string>{"SetCallCleared(own,0)", "SetCallCleared(held,0)"}));
}

// A core that is not the installed one is not withdrawn; installing another
// core in place of the installed one waits for the reports inside it.
TEST(PanelCore, OnlyTheInstalledCoreIsWithdrawnAndAReplacementWaitsToo)
{
  mediatest::RecordingCore first;
  mediatest::RecordingCore second;  // installed in place of first
  IPanelCore::Withdraw(&first);
  EXPECT_EQ(&second, &*IPanelCore::Current());
  std::atomic<bool> replaced{false};
  {
    HeldReport held;
    ASSERT_TRUE(held.Inside());
    std::thread installer([&] {
      IPanelCore::Install(&first);
      replaced = true;
    });
    ASSERT_TRUE(WaitFor([&] { return &*IPanelCore::Current() != &second; }, 20000));
    EXPECT_FALSE(replaced);
    held.LetGo();
    installer.join();
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(&first, &*IPanelCore::Current());
  EXPECT_EQ(second.Events(), std::vector<std::string>{"SetCallCleared(held,0)"});
  IPanelCore::Install(&second);  // second's end withdraws it
}

// A core installed while another installation still waits for the reports
// inside the core it replaced stays installed: the waiting installation
// does not put its own core back over it once those reports have returned.
TEST(PanelCore, ACoreInstalledWhileAReplacementWaitsStaysInstalled)
{
  mediatest::RecordingCore first;
  mediatest::RecordingCore second;
  mediatest::RecordingCore third;
  IPanelCore::Install(&first);
  {
    HeldReport held;
    ASSERT_TRUE(held.Inside());
    std::atomic<bool> replaced{false};
    std::thread installer([&] {
      IPanelCore::Install(&second);
      replaced = true;
    });
    ASSERT_TRUE(WaitFor([&] { return &*IPanelCore::Current() != &first; }, 20000));
    IPanelCore::Install(&third);
    EXPECT_EQ(&third, &*IPanelCore::Current());
    held.LetGo();
    installer.join();
    EXPECT_TRUE(replaced);
  }
  EXPECT_EQ(&third, &*IPanelCore::Current()) << "the core installed meanwhile was replaced without its withdrawal";
  IPanelCore::Current()->SetCallCleared("after", 0);
  EXPECT_EQ(third.Events(), std::vector<std::string>{"SetCallCleared(after,0)"});
  EXPECT_EQ(first.Events(), std::vector<std::string>{"SetCallCleared(held,0)"});
}
