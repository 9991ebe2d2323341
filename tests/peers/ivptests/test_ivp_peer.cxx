// The IVP peer program called by a plain IVP manager of the test: the keys
// it accepts, the server's greeting (11000) on the call's data link once the
// link is up, and the test's tone echoed back.
#include <peers/ivpPeer.h>
#include <peers/peerKeys.h>
#include <peers/xambScript.h>

#include <trunkhost/ivp/ivpAudioProcessorAction.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/data/ivpDataConnection.h>
#include <trunkhost/ivp/data/ivpDataEndpoint.h>
#include <trunkhost/ivp/ivpManager.h>

#include <trunkhost/ivpmedia/ivpMediaAudioDriver.h>
#include <trunkhost/ivpmedia/ivpMediaDirectAp.h>

#include <xamb/xambProtocol.h>

#include <basekit/fcScheduler.h>

#include <testsupport/childProcess.h>
#include <testsupport/ivpCallFixture.h>
#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>

#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

namespace {

using testsupport::TempFolder;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

// Written to the peer's secret file and used by the tests to derive the same media keys on the
// calling side.
constexpr const char* kSecret = "ivp-peer-secret";
constexpr const char* kNoLoginKey = "0123456789abcdef0123456789ABCDEF";
constexpr int kRate = 16000;
constexpr int kFrameMs = 20;
// 16000 * 20 / 1000 = 320 samples, or 640 bytes of 16-bit audio.
constexpr int kFrameSamples = kRate * kFrameMs / 1000;
constexpr double kToneAmplitude = 8000;

// The path of a program in the folder of the running test: /build/tests and "ivppeer" give
// /build/ivppeer. The link's text comes without a terminating zero, hence the explicit length. If
// it cannot be read, the path is empty and the bare name is returned.
std::string Program(const std::string& name)
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, size_t(n > 0 ? n : 0));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// A device of the test's call: captures a tone and keeps the loudest
// sample it plays, each one frame per 20 ms of real time.
class ToneDriver : public IVPMediaAudioDriver {
 public:
  ~ToneDriver() override { Stop(); }
  bool OpenInputDevice() override { return true; }
  bool OpenOutputDevice() override { return true; }
  int32_t GetSamplingRate(int32_t codecRate) override { return codecRate; }
  // The size is in bytes, two per sample, or -1 while no frame is due.
  int32_t GetOutputBufferSize() override { return Due(m_nextPlay) ? kFrameSamples * 2 : -1; }
  ivp_frame* ReadFromDevice() override
  {
    if (!Due(m_nextCapture))
      return nullptr;
    // The count of samples captured so far (0, 320, 640 and so on) goes along, so each frame
    // carries the tone on from where the last one ended.
    ivp_frame* f = ivpcall::Tone(kRate, kFrameSamples, 440.0, kToneAmplitude, m_captured);
    m_captured += kFrameSamples;
    return f;
  }
  int32_t WriteToDevice(ivp_frame* frame) override
  {
    int loudest = 0;
    // The samples start at data_offset, and length counts from the start of data. The bound at + 1
    // keeps an odd last byte from being read as a sample.
    for (int32_t at = frame->data_offset; at + 1 < frame->length; at += 2) {
      int16_t s = 0;
      std::memcpy(&s, frame->data + at, 2);
      // Widening to int first lets -32768 become 32768, which does not fit in 16 bits.
      loudest = std::max(loudest, std::abs(int(s)));
    }
    // The frame is this method's to destroy, once its samples have been read.
    destroy_ivp_frame(frame, 502);
    int seen = s_loudest.load();
    // Raises the maximum without a lock. With 900 against a seen 700, a concurrent store of 1000
    // makes the exchange fail and reloads seen as 1000, which ends the loop.
    while (loudest > seen && !s_loudest.compare_exchange_weak(seen, loudest)) {
    }
    return 1;
  }

  // Static because the driver is created deep inside the call, where the test has no pointer to
  // it.
  static inline std::atomic<int> s_loudest{0};

 private:
  // True once per 20 ms slot, moving the slot on from its planned time. A stream that has not
  // started, or is more than 200 ms behind, begins again from now.
  static bool Due(Clock::time_point& next)
  {
    const Clock::time_point now = Clock::now();
    if (next == Clock::time_point() || now - next > std::chrono::milliseconds(200))
      next = now;
    if (now < next)
      return false;
    next += std::chrono::milliseconds(kFrameMs);
    return true;
  }

  // Playing and capturing keep separate times, so neither uses up the other's slots.
  Clock::time_point m_nextPlay, m_nextCapture;
  int64_t m_captured = 0;
};

class ToneAction : public IVPAudioProcessorAction {
 public:
  using IVPAudioProcessorAction::IVPAudioProcessorAction;
  IVPMediaAudioDriver* CreateAudioDriver() override { return new ToneDriver(); }
};

// Leads to the ToneDriver by way of ToneAction, the same chain of overrides the manager starts in
// CreateConnection.
class ToneConnection : public IVPConnection {
 public:
  using IVPConnection::IVPConnection;
  IVPAudioProcessorAction* CreateAudioProcessor(uint8_t ownDriver) override { return new ToneAction(this, ownDriver); }
};

// The test's end of the data link: the ids of the messages received.
class RecordingConnection : public trunkhost::IvpDataConnection {
 public:
  using IvpDataConnection::IvpDataConnection;
  void OnReceive(const uint8_t* data, int size) override
  {
    peers::PanelRequest frame;
    // A negative size is taken as an empty frame. PanelRequest is used only to read the message id
    // from the frame.
    frame.frame.assign(data, data + std::max(size, 0));
    TsaLockGuard hold(s_lock);
    s_received.push_back(frame.Id());
  }
  static std::vector<WORD> Received()
  {
    TsaLockGuard hold(s_lock);
    return s_received;
  }
  static void Clear()
  {
    TsaLockGuard hold(s_lock);
    s_received.clear();
  }

  static inline TsaMutex s_lock;
  // Shared by all connections and filled on the thread that delivers the data, so the test reads a
  // copy under the lock.
  static inline std::vector<WORD> s_received TSA_GUARDED_BY(s_lock);
};

class RecordingEndpoint : public trunkhost::IvpDataEndpoint {
 public:
  trunkhost::CDataConnection* CreateConnection(uint16_t token, void* userData) override
  {
    auto* call = static_cast<IVPConnection*>(userData);
    return call != nullptr ? new RecordingConnection(this, token, call, m_parameters) : nullptr;
  }
};

// The calling side. Its counters are atomic because they change on the IVP thread while the test
// polls them; the endpoint is told of each call's start and end so that the data link follows the
// call.
class CallingManager : public IVPManager {
 public:
  IVPConnection* CreateConnection(IVPProcessorAction* action) override { return new ToneConnection(this, action); }
  void OnConnected(IVPConnection* connection) override
  {
    IVPManager::OnConnected(connection);
    ++connected;
    endpoint.OnEstablished(connection);
  }
  void OnDisconnected(IVPConnection* connection) override
  {
    endpoint.OnReleased(connection);
    ++disconnected;
    IVPManager::OnDisconnected(connection);
  }

  RecordingEndpoint endpoint;
  std::atomic<int> connected{0}, disconnected{0};
};

// Runs the peer as a child process and the calling manager in this one, so the two sides share
// nothing but the network and the secret files.
class IvpPeerProgram : public ivpcall::CallFixture {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(WriteSecret("secret", kSecret));
    ASSERT_TRUE(WriteSecret("nologin", kNoLoginKey));
    const std::vector<std::string> args{Program("ivppeer"),    "--log",
                                        folder.File("logs"),   "--secret-file",
                                        folder.File("secret"), "--no-login-key-file",
                                        folder.File("nologin")};
    ASSERT_TRUE(peer.Start({.argv = args}));
    // Its start, however long it takes on a loaded machine.
    const std::string line = peer.ReadLine(120000);
    std::smatch m;
    // The peer reports its port in this line, and the match refers into line, which must outlive
    // it.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.2:([0-9]+)")))
        << line << peer.ErrorOutput();
    port = uint16_t(std::stoi(m[1]));

    // These statics survive from one test to the next and are reset before the new manager can
    // place a call.
    RecordingConnection::Clear();
    ToneDriver::s_loudest = 0;
    calling = std::make_unique<CallingManager>();
    BeginOnTheRealClock(calling.get(), nullptr);
  }
  void TearDown() override
  {
    // SetUp may have stopped at a failed assertion before the IVP thread was started; then there
    // are no calls to release.
    if (ivp.joinable())
      ReleaseAllCalls();
    // The fixture was given a plain pointer to the calling manager, so it is torn down before the
    // manager is destroyed.
    CallFixture::TearDown();
    calling.reset();
  }
  bool WriteSecret(const std::string& name, const std::string& text)
  {
    // The mode matters: ReadSecretFile refuses a file that anyone but its owner may read or write.
    return TempFolder::Write(folder.File(name), text + "\n") && ::chmod(folder.File(name).c_str(), 0600) == 0;
  }

  /// Places a call to the peer under the key the test gives for the call
  /// number; the call number.
  uint16_t Call(bool encrypted, const std::function<std::string(uint16_t)>& key)
  {
    uint16_t callNumber = 0;
    // The step writes to a local variable by reference, so this relies on OnIvpThread returning
    // only after the step has run.
    OnIvpThread([&] {
      callNumber = manager->AllocateCallNumber();
      IVPConnectionParameters p;
      p.userId = 77;
      p.userName = "channel7";
      p.remoteHost = "127.0.0.2";
      p.remotePort = port;
      p.encryption = encrypted ? 1 : 0;
      // The key can be made only now, since the media key depends on the number just allocated.
      p.key = key(callNumber);
      p.callingName = "Line 1";
      p.format = 0x40;
      p.samplingRate = kRate;
      p.provisioning[2] = kFrameMs;
      manager->MakeCall(p, callNumber);
    });
    return callNumber;
  }

  TempFolder folder;
  testsupport::ChildProcess peer;
  uint16_t port = 0;
  std::unique_ptr<CallingManager> calling;
};

// Every case uses the same peer and manager, so a refused key must also leave the peer able to
// serve the next call.
TEST_F(IvpPeerProgram, AcceptsTheMediaKeyOrTheNoLoginKeyOnly)
{
  struct Case {
    const char* name;
    bool encrypted;
    std::function<std::string(uint16_t)> key;
    bool accepted;
  } cases[] = {
      {"media key of the call number, encrypted", true,
       [](uint16_t callNumber) { return peers::CallKey(kSecret, callNumber); }, true},
      {"media key of the call number, in clear", false,
       [](uint16_t callNumber) { return peers::CallKey(kSecret, callNumber); }, true},
      {"no-log-in key, encrypted", true, [](uint16_t) { return std::string(kNoLoginKey); }, true},
      {"media key of another call number, in clear", false,
       [](uint16_t callNumber) { return peers::CallKey(kSecret, callNumber + 1); }, false},
      {"the built-in candidate key, in clear", false, [](uint16_t) { return std::string(IVP_DEFAULT_CANDIDATE_KEY); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on through the cases, so each case compares with its own start: after three
    // accepted calls both stand at 3, and the refused fourth moves only disconnected, to 4.
    const int connectedBefore = calling->connected.load();
    const int disconnectedBefore = calling->disconnected.load();
    ASSERT_NE(Call(c.encrypted, c.key), 0);
    if (c.accepted) {
      EXPECT_TRUE(WaitFor([&] { return calling->connected.load() == connectedBefore + 1; }, 10000));
      // An accepted call stays up until the test ends it; a refused one has to end by itself,
      // which the next wait checks for both.
      manager->HangUpAllConnections();
    }
    EXPECT_TRUE(WaitFor([&] { return calling->disconnected.load() == disconnectedBefore + 1; }, 20000));
    // Checked after the call has ended, so a refused call that connected for a moment would show
    // here.
    EXPECT_EQ(calling->connected.load(), connectedBefore + (c.accepted ? 1 : 0));
    // The next case starts only when no call is left, so a late event cannot be counted for it.
    EXPECT_TRUE(WaitFor([&] { return manager->GetConnectionCount() == 0; }, 10000));
  }
}

// Greeting and echo are checked on one encrypted call. The echo counts as heard above 8000 / 4 =
// 2000, which leaves room for loss in coding while silence fails.
TEST_F(IvpPeerProgram, GreetsOnTheDataLinkAndEchoesTheTone)
{
  ASSERT_NE(Call(true, [](uint16_t callNumber) { return peers::CallKey(kSecret, callNumber); }), 0);
  ASSERT_TRUE(WaitFor([&] { return calling->connected.load() == 1; }, 10000));
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::vector<WORD> ids = RecordingConnection::Received();
        return std::find(ids.begin(), ids.end(), WORD(xamb::CMD_AUTHENTICATED)) != ids.end();
      },
      20000));
  // The echo comes back at about the level it was sent at.
  EXPECT_TRUE(WaitFor([&] { return ToneDriver::s_loudest.load() > kToneAmplitude / 4; }, 20000))
      << "loudest sample played: " << ToneDriver::s_loudest.load();
  // The peer must not have ended the call while the greeting and the echo were awaited.
  EXPECT_EQ(calling->disconnected.load(), 0);
}

}  // namespace
