// The trunk host's link against the panel's threaded link, over the panel
// tests' in-memory pipes: the link comes up, and messages go both ways byte
// for byte, some of them with flag and escape bytes to stuff.
#include <testsupport/memoryLink.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/trunkhostLink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using testsupport::OnSchedulerThread;
using testsupport::WaitFor;

namespace {

// The trunk host's end of a memory link: its writes go from a byte queue
// into one pipe, and what the other pipe brings is queued for the pump.
class TrunkhostEnd {
 public:
  explicit TrunkhostEnd(testsupport::MemoryLink& link)
      : toPanel(std::make_shared<testsupport::ByteQueue>()),
        fromPanel(std::make_shared<testsupport::ByteQueue>()),
        out(link.toA),
        in(link.toB)
  {
    in->SetReadPeriodMs(2);
    OnSchedulerThread([&] {
      connection = std::make_unique<testsupport::RecordingConnection>(toPanel, trunkhost::HdlcLinkParameters());
      connection->CreateChannel();
      connection->GetChannel()->Initialize();
      pump = new testsupport::PumpAction(fromPanel, connection.get());
    });
    reader = std::thread([this] {
      std::vector<uint8_t> buffer(4096);
      for (;;) {
        const int n = in->Read(buffer.data(), buffer.size());
        if (n < 0)
          return;
        if (n > 0)
          fromPanel->Push(buffer.data(), size_t(n));
      }
    });
    writer = std::thread([this] {
      std::vector<uint8_t> write;
      while (running.load()) {
        if (toPanel->Pop(write))
          out->Write(write.data(), write.size());
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~TrunkhostEnd()
  {
    OnSchedulerThread([&] {
      pump->Release();
      connection.reset();
    });
    running = false;
    writer.join();
    in->Close();
    reader.join();
  }

  std::shared_ptr<testsupport::ByteQueue> toPanel, fromPanel;
  std::shared_ptr<testsupport::MemoryPipe> out, in;
  std::unique_ptr<testsupport::RecordingConnection> connection;
  testsupport::PumpAction* pump = nullptr;
  std::atomic<bool> running{true};
  std::thread reader, writer;
};

}  // namespace

TEST(HdlcPanelInterop, MessagesBothWays)
{
  testsupport::SchedulerThread::EnsureRunning();
  testsupport::MemoryLink link;
  testsupport::LinkSide panel(link.EndA());
  TrunkhostEnd trunkhost(link);
  ASSERT_TRUE(panel.Open());
  OnSchedulerThread([&] { trunkhost.connection->Open("1", "panel"); });
  ASSERT_TRUE(WaitFor([&] { return trunkhost.connection->IsConnected(); }));

  std::vector<std::string> toPanel, toTrunkhost;
  for (int i = 0; i < 60; ++i) {
    toPanel.push_back("th" + std::to_string(i) + std::string(size_t(i % 5), '\x7E') + "\x7D");
    toTrunkhost.push_back("ks" + std::to_string(i) + std::string(size_t(i % 7), '\x7D') + "\x7E");
    OnSchedulerThread([&] {
      EXPECT_GT(trunkhost.connection->Send(reinterpret_cast<const uint8_t*>(toPanel.back().data()),
                                           int(toPanel.back().size())),
                0);
    });
    EXPECT_GT(panel.Send(toTrunkhost.back()), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return panel.ReceivedCount() == 60 && trunkhost.connection->ReceivedCount() == 60; }));
  EXPECT_EQ(panel.Received(), toPanel);
  EXPECT_EQ(trunkhost.connection->Received(), toTrunkhost);
  panel.Close();
}
