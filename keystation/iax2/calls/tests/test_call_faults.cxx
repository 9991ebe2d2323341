// Calls on loopback under the conditions users meet: every log facility at
// its highest level while another thread reads the call's statistics, full
// frames sent twice (duplicated datagrams, resends after a lost ACK), every
// form of media key the lookup accepts, and clears that race the removal of
// the connection.
#include <testsupport/relayedCall.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <ptlib/trace.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace iax2test;

namespace {

// Everything written to the logger's dialogs, kept for the scan.
class LogCapture {
 public:
  static LogCapture& Get()
  {
    static LogCapture* capture = new LogCapture;
    return *capture;
  }
  void Append(const std::string& text)
  {
    TsaLockGuard lock(mutex);
    captured += text;
  }
  std::string Take()
  {
    TsaLockGuard lock(mutex);
    return std::exchange(captured, std::string());
  }

 private:
  TsaMutex mutex;
  std::string captured;
};

class CapturingDialog : public FCThrowableDialog {
 public:
  ~CapturingDialog() override { LogCapture::Get().Append(text.str()); }
  operator std::ostream&() override { return text; }

 private:
  std::ostringstream text;
};

class CallFaults : public RelayedCallTest {
 protected:
  CallFaults() : RelayedCallTest(20) {}  // 10 tries: a lossy path never runs a frame out

  void Establish(const PString& callString) { RelayedCallTest::Establish(callString, 15000); }

  // Sends the digits one by one and waits until as many have arrived; gives
  // what arrived, sorted (full frames are handled as they arrive: a resent
  // digit may come after later ones).
  std::string SendDigits(const std::string& digits)
  {
    auto c = caller.Connection();
    if (c == nullptr)
      return std::string();
    for (char d : digits)
      c->SendUserInputTone(d);
    WaitFor([&] { return callee.manager.Input().size() >= digits.size(); }, 20000);
    return Sorted(callee.manager.Input());
  }
  static std::string Sorted(std::string s)
  {
    std::sort(s.begin(), s.end());
    return s;
  }
};

TEST_F(CallFaults, FullFramesSentTwiceAreProcessedOnce)
{
  struct Case {
    const char* name;
    double drop, duplicate;
  };
  // Every datagram twice (set-up included), then a lossy path on which
  // lost ACKs make the sender resend frames the callee already processed.
  const Case cases[] = {{"duplicated", 0.0, 1.0}, {"lossy", 0.2, 0.0}};
  const std::string digits = Sorted("0123456789*#ABCD");
  int srcCall = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set-up with the duplicates; the loss only once the call is up (a lost
    // ACCEPT lets the ANSWER arrive first, which refuses the call).
    relay->SetLoss(0.0, c.duplicate, 0.0);
    // A call number of its own: late resends of the last call never reach this one.
    Establish(CallString(relay->Port(), kKey, true, ++srcCall));
    relay->SetLoss(c.drop, c.duplicate, 0.0);
    EXPECT_EQ(SendDigits(digits), digits);
    // Resends still on their way are acknowledged, not delivered.
    relay->SetLoss(0.0, 0.0, 0.0);
    auto r = callee.Connection();
    ASSERT_NE(r, nullptr);
    r->SendUserInputTone('1');  // a round trip after every resend has settled
    WaitFor([&] { return caller.manager.Input().size() >= 1; }, 10000);
    EXPECT_EQ(Sorted(callee.manager.Input()), digits);
    caller.manager.ClearCall(callToken);
    ASSERT_TRUE(
        WaitFor([&] { return caller.manager.GetCallCount() == 0 && callee.manager.GetCallCount() == 0; }, 15000));
    caller.manager.ResetInput();
    callee.manager.ResetInput();
  }
}

// Every log facility at its highest level, its output captured: calls whose
// media key is given in each form the key lookup accepts, through a lossy
// relay, with the statistics read from another thread all the while. No
// lock-order cycle between logging and the call's locks may hang it, and no
// key may reach any log.
TEST_F(CallFaults, HighestTraceLevelWithStatisticsFromAnotherThreadNeverShowsTheKey)
{
  char dir[] = "/tmp/iax2-trace-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string throwableLog = std::string(dir) + "/throwables.log";
  FCErrorFramework::Instance().Init(0xFFFF, throwableLog.c_str(), 0, 50000000, 2, 0);
  FCThrowableDialogFactory<CapturingDialog> factory;  // the current factory from now on
  FCLogger& logger = FCLogger::Instance(0);
  std::ostringstream ptrace;
  PTrace::SetStream(&ptrace);
  PTrace::SetLevel(9999);
  FCTrace::Instance().SetLevel(0xFFFF);
  logger.SetLevel(0xFFFFFFFFu);

  struct Case {
    const char* form;  // what joins "mediakey" and the key
    bool threadedLogger;
  };
  const Case cases[] = {{"=", true}, {"#", false}, {"-", true}, {"/", false}};
  std::string everything;
  int srcCall = 20;
  logger.SetWriterPeriods(1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    if (c.threadedLogger) {
      logger.SetThreaded();
      logger.Start();
    } else {
      logger.SetNonThreaded();
    }
    const PString callString = PString("iax2:username=client_ivr.test:userid=42:srccallid=") +
        PString(PString::Signed, ++srcCall) + ":mediakey" + c.form + kKey +
        "@127.0.0.1:" + PString(PString::Unsigned, relay->Port());
    Establish(callString);
    relay->SetLoss(0.1, 0.05, 0.05);

    std::atomic<bool> reading{true};
    std::thread statistics([&] {
      while (reading) {
        for (auto side : {&caller, &callee}) {
          auto connection = side->Connection();
          if (connection == nullptr)
            continue;
          connection->GetProcessor()->ReportStatistics();
          (void)connection->GetProcessor()->GetReceiveStatistics();
          FCLOG(2,
                "statistics " << connection->GetProcessor()->GetReceiveStatistics().tooLate << " "
                              << *connection->GetProcessor());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    SendDigits("123");
    auto r = callee.Connection();
    if (r != nullptr)
      WaitFor([&] { return r->GetProcessor()->GetAudioFramesReceived() > 30; }, 10000);
    reading = false;
    statistics.join();
    relay->SetLoss(0.0, 0.0, 0.0);
    caller.manager.ClearCall(callToken);
    EXPECT_TRUE(
        WaitFor([&] { return caller.manager.GetCallCount() == 0 && callee.manager.GetCallCount() == 0; }, 15000));
    if (c.threadedLogger) {
      WaitFor([&] { return logger.GetQueueLength() == 0; }, 20000);
      logger.Stop();
    }
    caller.manager.ResetInput();
    callee.manager.ResetInput();
  }
  logger.SetLevel(0u);
  logger.SetThreaded();
  logger.SetWriterPeriods(10, 1);
  PTrace::SetLevel(0);
  FCTrace::Instance().SetLevel(0);
  PTrace::SetStream(nullptr);

  everything = LogCapture::Get().Take() + ptrace.str();
  {
    std::ifstream file(throwableLog);
    std::stringstream text;
    text << file.rdbuf();
    everything += text.str();
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(everything.size(), 100000u);  // the log sites did write
  std::string upper = kKey;
  for (char& ch : upper)
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& secret : {std::string(kKey), upper, std::string(kKey).substr(8, 16)})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

// A clear asked of a connection that is already being removed starts no
// thread and takes no reference it does not own: the holder of the last
// reference decides when the sweeper may delete it.
TEST_F(CallFaults, ClearOfAConnectionBeingRemovedLeavesItsReferencesAlone)
{
  Establish(CallString(relay->Port(), kKey));
  auto r = callee.Connection();
  ASSERT_NE(r, nullptr);
  callee.manager.ClearAllCalls();  // removes the connection; r keeps it alive
  ASSERT_TRUE(WaitFor([&] { return r->IsSafelyBeingRemoved() && r->GetSafeReferenceCount() == 1; }, 15000));
  for (int i = 0; i < 3; ++i) {
    r->ClearCall(OpalConnection::EndedByLocalUser);
    EXPECT_EQ(r->GetSafeReferenceCount(), 1u);
  }
  r = PSafePtr<XambIAX2Connection>();
  EXPECT_TRUE(WaitFor([&] { return callee.manager.GetCallCount() == 0; }, 15000));
}

// The datagram the endpoint fuzz target found the clear-thread fault with:
// fed to a callee with a call up, then both sides torn down at once.
TEST_F(CallFaults, FuzzFoundDatagramThenTeardown)
{
  callee.iax->SetEncryptionRequired(false);
  Establish(CallString(relay->Port(), kKey, false));
  const std::vector<uint8_t> datagram = {0x80, 0x09, 0x00, 0x00, 0x80, 0x09, 0x00, 0x00, 0x00, 0x03,
                                         0x01, 0x06, 0x06, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x14, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04};
  for (int i = 0; i < 20; ++i) {
    auto frame = std::make_unique<XambIAX2Frame>(callee.iax);
    frame->SetNetworkPacket(datagram.data(), PINDEX(datagram.size()), PIPSocket::Address::GetLoopback(), caller.Port());
    if (frame->ProcessNetworkPacket())
      callee.iax->IncomingEthernetFrame(std::move(frame));
  }
  callee.manager.ClearAllCalls();
  caller.manager.ClearAllCalls();
  EXPECT_TRUE(callee.manager.WaitForAllCallsCleared(PTimeInterval(15000)));
  EXPECT_TRUE(caller.manager.WaitForAllCallsCleared(PTimeInterval(15000)));
}

}  // namespace
