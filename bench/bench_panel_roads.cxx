// bench-link: ks_core ks_peer_login ks_peer_demo ks_testsupport_soap ks_testsupport_enginepanel ks_testsupport_process panelui_recording
//
// A logged-in panel on loopback: a real panel core with the process's media
// engine and a recording GUI, logged in to the log-in peer over verified TLS
// and to the media peer (which echoes audio, talk states and chat), each
// against a bare baseline measured in the same run.
//
// Talk key to the first echoed tone: the microphone is a tone, the
// loudspeaker a device of this file that stamps the time at which the first
// loud frame after a quiet spell would be heard. From the talk key (9500) to
// that stamp, against a bare UDP round trip of the 9500/9505 exchange plus a
// bare paced UDP audio loop of the call's packet time that holds the
// configured jitter minimum at each end. Goal: median ratio at most 2.
//
// Chat to its echo shown: from SendChatMsg to the GUI's OnReceiveChatMsg of
// the echo, against a bare UDP round trip of datagrams of the same sizes
// (ratio) and against a bare round trip that does the link's work: the same
// sizes, the call's cipher, at each end a receiver thread handing each
// datagram to a link thread that handles and acknowledges it, and the echo
// shown to a waiting caller (ratio_threads). Goal: median ratio at most 5
// against the round trip with the same threads and hand-offs.
//
// A logged-in panel at rest: the panel program of the demo network
// (scripts/demo.sh with the null sound device) logged in, its invitation
// rejected; its CPU over a measuring period against a bare process with as
// many threads, each woken as often as its counterpart (context switches per
// thread from /proc). Goal: ratio at most 2. The period is 60 s;
// --idle_seconds=N shortens it.
#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/panelUIMgr.h>
#include <keystation/panel/sclientLogin.h>
#include <keystation/panel/softPanel.h>

#include <gui/RecordingPanelUI.h>
#include <keystation/config.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <message/frameCipher.h>
#include <panelmodel/uiapi.h>
#include <peers/loginPeer.h>
#include <peers/mediaPeer.h>
#include <peers/serverPeers.h>
#include <ptlib/config.h>
#include <ptlib/sound.h>
#include <ptlib/tsamutex.h>
#include <testsupport/enginePanel.h>
#include <testsupport/childProcess.h>
#include <testsupport/schedulerThread.h>
#include <testsupport/soapPeers.h>

#include "bareLoopback.h"
#include "idleProcess.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.2";
constexpr const char* kSecret = "bench-secret";
constexpr auto kWait = std::chrono::seconds(20);

int g_idleSeconds = 60;

double Ms(Clock::duration d)
{
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---------------------------------------------------------------- the loudspeaker

// What the stamping loudspeaker saw: armed after a quiet spell, it stamps
// the play time of the first loud frame and disarms. It also notes the play
// time of the first frame above the quiet level since it was armed: the
// first echoed tone at any level, before the echo-cancelling library's
// noise suppression (which pulls a steady tone down) and the codec let the
// level reach the loud mark.
class Stamps {
 public:
  static constexpr double kLoudRms = 1000;
  static constexpr double kQuietRms = 200;
  static constexpr double kQuietSeconds = 0.3;

  void Frame(const int16_t* samples, int count, unsigned rate, Clock::time_point playsAt)
  {
    double energy = 0;
    for (int i = 0; i < count; ++i)
      energy += double(samples[i]) * samples[i];
    const double rms = count > 0 ? std::sqrt(energy / count) : 0;
    TsaLockGuard<TsaMutex> lock(m_lock);
    if (rms < kQuietRms) {
      m_quietSamples += count;
      if (!m_armed && m_quietSamples >= kQuietSeconds * rate) {
        m_armed = true;
        m_changed.notify_all();
      }
    } else {
      m_quietSamples = 0;
      if (m_armed && !m_heardAny) {
        m_heardAny = true;
        m_firstHeard = playsAt;
      }
      if (m_armed && rms >= kLoudRms) {
        m_armed = false;
        m_stamp = playsAt;
        ++m_stamps;
        m_changed.notify_all();
      }
    }
  }
  // Waits until the loudspeaker is armed; the stamps so far.
  bool WaitArmed(int& stamps)
  {
    TsaUniqueLock<TsaMutex> lock(m_lock);
    const bool armed = m_changed.wait_for(lock, kWait, [&]() TSA_REQUIRES(m_lock) { return m_armed; });
    stamps = m_stamps;
    m_heardAny = false;
    return armed;
  }
  // The loud stamp after the given count, and the first frame above the
  // quiet level before it.
  bool WaitStamp(int after, Clock::time_point& stamp, Clock::time_point& firstHeard)
  {
    TsaUniqueLock<TsaMutex> lock(m_lock);
    if (!m_changed.wait_for(lock, kWait, [&]() TSA_REQUIRES(m_lock) { return m_stamps > after; }))
      return false;
    stamp = m_stamp;
    firstHeard = m_firstHeard;
    return true;
  }

 private:
  TsaMutex m_lock;
  std::condition_variable m_changed;
  bool m_armed TSA_GUARDED_BY(m_lock) = false;
  long m_quietSamples TSA_GUARDED_BY(m_lock) = 0;
  int m_stamps TSA_GUARDED_BY(m_lock) = 0;
  Clock::time_point m_stamp TSA_GUARDED_BY(m_lock);
  bool m_heardAny TSA_GUARDED_BY(m_lock) = false;
  Clock::time_point m_firstHeard TSA_GUARDED_BY(m_lock);
};

Stamps& TheStamps()
{
  static Stamps* stamps = new Stamps;
  return *stamps;
}

// A playback device ("stamp:...") that plays in real time like a sound card:
// a write is queued behind what still plays (or starts now after a gap) and
// returns once no more than the device's buffers lie ahead.
class StampPlayer : public PSoundChannel {
 public:
  bool Open(const PString& device, Directions dir, unsigned numChannels, unsigned rate, unsigned bits) override
  {
    if (dir != Player || numChannels != 1 || bits != 16 || rate < 1000)
      return SetErrorValues(BadParameter, 0);
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_name = device;
    m_rate = rate;
    m_open = true;
    m_playEnd = Clock::time_point();
    activeDirection = dir;
    return SetErrorValues(NoError, 0);
  }
  bool IsOpen() const override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_open;
  }
  PString GetName() const override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_name;
  }
  bool Close() override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_open = false;
    ++m_aborts;
    m_wake.notify_all();
    return true;
  }
  bool Read(void*, PINDEX) override { return SetErrorValues(NotOpen, 0, LastReadError); }
  bool Write(const void* buf, PINDEX len) override
  {
    m_lastWriteCount = 0;
    TsaUniqueLock<TsaMutex> lock(m_lock);
    if (!m_open || buf == nullptr || len < 2)
      return SetErrorValues(NotOpen, 0, LastWriteError);
    const int samples = len / 2;
    const auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(samples) / m_rate));
    const auto now = Clock::now();
    const auto buffered = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(m_bufferSize / 2) * std::max(1, m_bufferCount - 1) / m_rate));
    if (m_playEnd < now)
      m_playEnd = now + buffered;  // starting, or ran dry: after the buffers but one
    TheStamps().Frame(static_cast<const int16_t*>(buf), samples, m_rate, m_playEnd);
    m_playEnd += duration;
    m_lastWriteCount = len;
    const int aborts = m_aborts;
    m_wake.wait_until(lock, m_playEnd - buffered - duration, [&]() TSA_REQUIRES(m_lock) { return m_aborts != aborts; });
    return SetErrorValues(NoError, 0, LastWriteError);
  }
  bool Abort() override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    ++m_aborts;
    m_wake.notify_all();
    return true;
  }
  bool SetFormat(unsigned numChannels, unsigned rate, unsigned bits) override
  {
    if (numChannels != 1 || bits != 16 || rate < 1000)
      return false;
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_rate = rate;
    return true;
  }
  unsigned GetChannels() const override { return 1; }
  unsigned GetSampleRate() const override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return m_rate;
  }
  unsigned GetSampleSize() const override { return 16; }
  bool SetBuffers(PINDEX size, PINDEX count) override
  {
    if (size <= 0 || count <= 0)
      return false;
    TsaLockGuard<TsaMutex> lock(m_lock);
    m_bufferSize = size;
    m_bufferCount = count;
    return true;
  }
  bool GetBuffers(PINDEX& size, PINDEX& count) override
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    size = m_bufferSize;
    count = m_bufferCount;
    return true;
  }
  bool SetVolume(unsigned) override { return true; }
  bool GetVolume(unsigned& volume) override
  {
    volume = 100;
    return true;
  }

 private:
  mutable TsaMutex m_lock;
  std::condition_variable m_wake;
  PString m_name TSA_GUARDED_BY(m_lock);
  unsigned m_rate TSA_GUARDED_BY(m_lock) = 16000;
  bool m_open TSA_GUARDED_BY(m_lock) = false;
  int m_aborts TSA_GUARDED_BY(m_lock) = 0;
  PINDEX m_bufferSize TSA_GUARDED_BY(m_lock) = 640;
  PINDEX m_bufferCount TSA_GUARDED_BY(m_lock) = 2;
  Clock::time_point m_playEnd TSA_GUARDED_BY(m_lock);
};

class StampDriver : public PSoundChannelDriver {
 public:
  PString GetDriverName() const override { return "stamp"; }
  PStringArray GetDeviceNames(int) override { return PStringArray(); }
  bool HandlesDevice(const PString& device, int direction) override
  {
    return direction == PSoundChannel::Player && std::string(device).rfind("stamp:", 0) == 0;
  }
  PSoundChannel* CreateDeviceChannel() override { return new StampPlayer; }
};

// ---------------------------------------------------------------- the panel

// The program's UI manager with the recording GUI, which stamps the time of
// each chat message it hears and of each key update.
class Manager : public CPanelUIMgr {
 public:
  static constexpr const char* kChat = "OnReceiveChatMsg";
  static constexpr const char* kKey = "OnUpdateWidget";

  explicit Manager(CSoftPanel& core) : CPanelUIMgr(&core) {}
  CPanelUI* CreatePanelUI(int) override
  {
    m_gui = new CRecordingPanelUI();
    m_gui->Create(this);
    m_gui->SetHook([this](const std::string& name) {
      if (name == kChat || name == kKey) {
        TsaLockGuard<TsaMutex> lock(m_lock);
        (name == kChat ? m_chatTimes : m_keyTimes).push_back(Clock::now());
        m_changed.notify_all();
      }
    });
    m_pPanelUI = m_gui;
    return m_pPanelUI;
  }
  CRecordingPanelUI& Gui() { return *m_gui; }
  // The time the GUI heard callback number n (from 1) of the kind.
  bool WaitFor(const char* kind, size_t n, Clock::time_point& at)
  {
    TsaUniqueLock<TsaMutex> lock(m_lock);
    const std::vector<Clock::time_point>& times = kind == kChat ? m_chatTimes : m_keyTimes;
    if (!m_changed.wait_for(lock, kWait, [&]() TSA_REQUIRES(m_lock) { return times.size() >= n; }))
      return false;
    at = times[n - 1];
    return true;
  }
  size_t Count(const char* kind)
  {
    TsaLockGuard<TsaMutex> lock(m_lock);
    return (kind == kChat ? m_chatTimes : m_keyTimes).size();
  }

 private:
  CRecordingPanelUI* m_gui = nullptr;
  TsaMutex m_lock;
  std::condition_variable m_changed;
  std::vector<Clock::time_point> m_chatTimes TSA_GUARDED_BY(m_lock);
  std::vector<Clock::time_point> m_keyTimes TSA_GUARDED_BY(m_lock);
};

// The peers, the settings and the core, logged in to the end.
struct Rig {
  peers::ServerPeers servers{kHost, kSecret, {{"ann", "ann-Pa55", 77}}};
  testsupport::TempFolder dir;
  std::unique_ptr<testsupport::EnginePanel<Manager>> panel;
  CSoftPanel* core = nullptr;
  Manager* ui = nullptr;
  std::string error;

  Rig()
  {
    static StampDriver driver;
    PSoundChannel::RegisterDriver(&driver, 1);
    CPelmarinOpalManager::SetDataEndpointFactory([] { return new CPanelDataEndPoint(); });
    error = servers.Start();
    if (!error.empty())
      return;
    panel = std::make_unique<testsupport::EnginePanel<Manager>>(
        dir,
        testsupport::EnginePanelSettings{
            "[Settings]\nrecordsounddevice=tone:1000.\nplaysounddevice=stamp:loudspeaker.\n"
            "ringsounddevice=NullAudio.\n",
            servers.LoginServer(), "server.invalid:" + std::to_string(servers.media.Port()), false,
            servers.certificates.CaFile()});
    core = panel->core.get();
    ui = panel->ui.get();
    // The far end holds what it echoes for the panel's jitter minimum, as
    // the bare loop's far end does.
    servers.media.Media().SetJitterMinimum(PelmarinConfig::Instance().GetMinJitter());

    core->Login2IVR("ann", "ann-Pa55", 0);
    CRecordingPanelUI& gui = ui->Gui();
    if (!gui.WaitFor("OnReceiveLoginResult", 1, kWait) || !gui.WaitFor("OnReceiveAuthentication", 1, kWait)) {
      error = "no log-in";
      return;
    }
    std::thread requests([&gui] {
      gui.GetPreferences("IVR");
      gui.GetContactGroups("IVR");
      gui.GetContacts("IVR");
    });
    requests.join();
    // Log-in complete, and the demo contact's invitation has come.
    if (!gui.WaitFor("OnReceiveContact", 1, kWait) || !gui.WaitFor("OnReceiveInvite", 1, kWait)) {
      error = "the log-in did not complete";
      return;
    }
    for (int i = 0; i < 2000 && core->GetIvrLoginState() != 0; ++i)
      PThread::Sleep(10);
    if (core->GetIvrLoginState() != 0)
      error = "the log-in did not complete";
  }
};

std::unique_ptr<Rig>& RigSlot()
{
  static std::unique_ptr<Rig> rig;
  return rig;
}

Rig& TheRig()
{
  if (RigSlot() == nullptr)
    RigSlot() = std::make_unique<Rig>();
  return *RigSlot();
}

// ---------------------------------------------------------------- bare UDP

// Two UDP sockets on 127.0.0.1 connected to each other.
struct SocketPair {
  int near = -1;
  int far = -1;
  SocketPair()
  {
    near = Bound();
    far = Bound();
    Connect(near, far);
    Connect(far, near);
  }
  ~SocketPair()
  {
    ::close(near);
    ::close(far);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  static int Bound()
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static void Connect(int fd, int to)
  {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(to, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  }
};

// Receives one datagram within the bound; its size or -1.
ssize_t Receive(int fd, std::vector<char>& buffer, int ms = 5000)
{
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1)
    return -1;
  return ::recv(fd, buffer.data(), buffer.size(), 0);
}

// Wire sizes: a data full frame (12-byte header) carrying an HDLC frame
// (address, control, FCS and flags: 6 bytes) with the panel message,
// encrypted behind its 4-byte clear prefix; an audio mini frame (4-byte
// header) with a 20 ms Speex wideband packet (about 50 bytes) and its
// IVP header, encrypted behind its 2-byte clear prefix.
constexpr size_t DataWire(size_t message)
{
  return framewire::EncryptedFrameSize(12 + 6 + message, 4);
}
constexpr size_t kConfUpdateWire = DataWire(8 + 12);  // panel header, conference id and state
constexpr size_t kAudioWire = framewire::EncryptedFrameSize(4 + 4 + 50, 2);

// The far end of the bare loops: answers a control datagram ('C') at once
// with one of the answer's size, holds an audio datagram ('A') for the
// jitter minimum and sends it back, echoes anything else at once.
class BareFarEnd {
 public:
  BareFarEnd(int fd, size_t answerSize, std::chrono::milliseconds hold)
      : m_fd(fd), m_answer(answerSize, 'c'), m_hold(hold)
  {
    m_thread = std::thread([this] { Run(); });
  }
  ~BareFarEnd()
  {
    m_running = false;
    m_thread.join();
  }
  BareFarEnd(const BareFarEnd&) = delete;
  BareFarEnd& operator=(const BareFarEnd&) = delete;

 private:
  void Run()
  {
    std::vector<char> buffer(2048);
    while (m_running.load()) {
      const ssize_t n = Receive(m_fd, buffer, 50);
      if (n <= 0)
        continue;
      if (buffer[0] == 'C') {
        ::send(m_fd, m_answer.data(), m_answer.size(), 0);
      } else {
        if (buffer[0] == 'A')
          std::this_thread::sleep_for(m_hold);
        ::send(m_fd, buffer.data(), size_t(n), 0);
      }
    }
  }
  const int m_fd;
  const std::string m_answer;
  const std::chrono::milliseconds m_hold;
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

// The bare talk key: the 9500/9505 round trip, then the next packet of a
// free-running capture clock of the packet time goes out, is held for the
// jitter minimum at the far end and again at the near end before it plays.
class BareTalkLoop {
 public:
  BareTalkLoop(std::chrono::milliseconds packetTime, std::chrono::milliseconds jitterMin)
      : m_packetTime(packetTime), m_jitterMin(jitterMin), m_far(m_sockets.far, kConfUpdateWire, jitterMin)
  {}
  // Milliseconds from the key to the play time of the first echoed packet;
  // negative on a loss.
  double Once()
  {
    std::vector<char> buffer(2048);
    const auto start = Clock::now();
    const std::string update(kConfUpdateWire, 'C');
    ::send(m_sockets.near, update.data(), update.size(), 0);
    if (Receive(m_sockets.near, buffer) <= 0)
      return -1;
    // The capture read that ends after the unmute carries the first packet.
    const auto sinceOrigin = Clock::now() - m_origin;
    const auto ticks = sinceOrigin / m_packetTime + 1;
    std::this_thread::sleep_until(m_origin + ticks * m_packetTime);
    const std::string audio(kAudioWire, 'A');
    ::send(m_sockets.near, audio.data(), audio.size(), 0);
    if (Receive(m_sockets.near, buffer) <= 0)
      return -1;
    std::this_thread::sleep_for(m_jitterMin);
    return Ms(Clock::now() - start);
  }

 private:
  const Clock::time_point m_origin = Clock::now();
  const std::chrono::milliseconds m_packetTime;
  const std::chrono::milliseconds m_jitterMin;
  SocketPair m_sockets;
  BareFarEnd m_far;
};

// The bare data round trip with the panel link's threads and hand-offs: at
// each end a receiver thread reads a datagram, decrypts it (AES-128-CBC, the
// call's cipher) and hands it to the end's link thread through a queue; the
// link thread handles it and then acknowledges it with an encrypted
// acknowledgement of the link's size, as the link answers each message. The
// far end's link thread answers a message with one of the echo's size; the
// near end's shows the echo to a waiting caller. The caller sends on its own
// thread, as the panel's GUI does.
class BareDataLoop {
 public:
  // Sizes of the messages, without the frame header and the link's framing.
  BareDataLoop(size_t request, size_t answer)
      : m_request(request), m_answer(answer), m_near(m_sockets.near, *this, false), m_far(m_sockets.far, *this, true)
  {
    Keyed(m_callerCipher);
  }
  // Milliseconds from the send to the echo shown; negative when lost.
  double Once()
  {
    const uint64_t before = m_shown.load();
    const auto start = Clock::now();
    m_near.Send(m_request, kMessage, m_callerCipher);
    TsaUniqueLock<TsaMutex> lock(m_lock);
    if (!m_changed.wait_for(lock, kWait, [&] { return m_shown.load() > before; }))
      return -1;
    return Ms(Clock::now() - start);
  }

 private:
  static constexpr char kMessage = 'M', kAck = 'R';
  // Plain sizes: the data frame header and the link's framing around the
  // message; an acknowledgement carries no message.
  static constexpr size_t kFraming = 12 + 6;

  struct Key {
    uint8_t bytes[framewire::kAesKeyLength] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
  };
  static void Keyed(framewire::FrameCipher& cipher) { cipher.SetKey(Key().bytes); }

  class End {
   public:
    End(int fd, BareDataLoop& loop, bool far) : m_fd(fd), m_loop(loop), m_far(far)
    {
      Keyed(m_receiveCipher);
      Keyed(m_linkCipher);
      m_receiver = std::thread([this] { Receiver(); });
      m_link = std::thread([this] { Link(); });
    }
    ~End()
    {
      m_running = false;
      m_receiver.join();
      m_queue.Close();
      m_link.join();
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    // One encrypted datagram of the message's size (plain bytes, the kind first).
    void Send(size_t message, char kind, framewire::FrameCipher& cipher)
    {
      std::vector<uint8_t> plain(kFraming + message, 0x5a), wire(plain.size() + 32);
      plain[4] = uint8_t(kind);
      size_t size = 0;
      if (cipher.EncryptFrame(plain.data(), plain.size(), 4, wire.data(), wire.size(), size, framewire::ZeroPad()))
        ::send(m_fd, wire.data(), size, 0);
    }

   private:
    void Receiver()
    {
      std::vector<char> buffer(2048);
      std::vector<uint8_t> plain(2048);
      while (m_running.load()) {
        const ssize_t n = Receive(m_fd, buffer, 50);
        size_t size = 0;
        if (n <= 0 ||
            !m_receiveCipher.DecryptFrame(reinterpret_cast<const uint8_t*>(buffer.data()), size_t(n), 4, plain.data(),
                                          plain.size(), size))
          continue;
        m_queue.Push(std::vector<uint8_t>(plain.begin(), plain.begin() + std::ptrdiff_t(size)));
      }
    }
    void Link()
    {
      while (const auto frame = m_queue.Pop()) {
        if (frame->size() <= 4 || (*frame)[4] != uint8_t(kMessage))
          continue;  // an acknowledgement
        if (m_far) {
          Send(m_loop.m_answer, kMessage, m_linkCipher);
        } else {
          TsaLockGuard<TsaMutex> lock(m_loop.m_lock);
          ++m_loop.m_shown;
          m_loop.m_changed.notify_all();
        }
        Send(0, kAck, m_linkCipher);
      }
    }

    const int m_fd;
    BareDataLoop& m_loop;
    const bool m_far;
    framewire::FrameCipher m_receiveCipher, m_linkCipher;
    std::atomic<bool> m_running{true};
    bare::HandOff<std::vector<uint8_t>> m_queue;
    std::thread m_receiver, m_link;
  };

  const size_t m_request, m_answer;
  framewire::FrameCipher m_callerCipher;
  TsaMutex m_lock;
  std::condition_variable m_changed;
  std::atomic<uint64_t> m_shown{0};
  SocketPair m_sockets;
  End m_near, m_far;
};

// ---------------------------------------------------------------- benchmarks

void BM_TalkKeyToFirstEchoedTone(benchmark::State& state)
{
  Rig& rig = TheRig();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const PelmarinConfig& config = PelmarinConfig::Instance();
  const std::chrono::milliseconds packetTime(config.GetCodecFrameSize());
  const std::chrono::milliseconds jitterMin(config.GetMinJitter());
  BareTalkLoop bare(packetTime, jitterMin);
  const PString token = rig.core->GetIVRCallToken();
  std::vector<double> panel, baseline, toTalking, firstTone;
  for (auto _ : state) {
    int stamps = 0;
    if (!TheStamps().WaitArmed(stamps)) {
      state.SkipWithError("the loudspeaker never fell quiet");
      break;
    }
    const size_t keys = rig.ui->Count(Manager::kKey);
    const auto start = Clock::now();
    rig.core->SetConfUpdate(token, peers::MediaPeer::kConferenceId, CON_STATUS_TALKLISTEN);
    Clock::time_point heard, firstHeard, talking;
    if (!TheStamps().WaitStamp(stamps, heard, firstHeard) || !rig.ui->WaitFor(Manager::kKey, keys + 1, talking)) {
      state.SkipWithError("no echoed tone");
      break;
    }
    panel.push_back(Ms(heard - start));
    firstTone.push_back(Ms(firstHeard - start));
    toTalking.push_back(Ms(talking - start));
    rig.core->SetConfUpdate(token, peers::MediaPeer::kConferenceId, CON_STATUS_IDLE);
    const double b = bare.Once();
    if (b < 0) {
      state.SkipWithError("bare loop lost a datagram");
      break;
    }
    baseline.push_back(b);
  }
  state.counters["packet_ms"] = double(packetTime.count());
  state.counters["jitter_min_ms"] = double(jitterMin.count());
  // Of the panel's time: the key's talking state back at the GUI (the
  // microphone opens then), the rest is the sound's way.
  state.counters["key_state_median_ms"] = Median(toTalking);
  state.counters["panel_median_ms"] = Median(panel);
  state.counters["bare_median_ms"] = Median(baseline);
  state.counters["ratio"] = Median(baseline) > 0 ? Median(panel) / Median(baseline) : 0;
  // The first echoed frame above the quiet level, whatever its loudness.
  state.counters["first_tone_median_ms"] = Median(firstTone);
  state.counters["first_tone_ratio"] = Median(baseline) > 0 ? Median(firstTone) / Median(baseline) : 0;
}
BENCHMARK(BM_TalkKeyToFirstEchoedTone)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ChatToEchoShown(benchmark::State& state)
{
  Rig& rig = TheRig();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string text = "a chat message of about the length people type";
  // The message carries the sender's address and name, the text and the
  // destination; the echo the contact's id, name and the text.
  const size_t outMessage = 8 + 8 + std::string(PelmarinConfig::Instance().GetDisplayName()).size() + text.size() + 8;
  const size_t backMessage = 8 + std::string("cid=8;uname=ann;TxtMessage=").size() + text.size();
  const size_t out = DataWire(outMessage), back = DataWire(backMessage);
  SocketPair sockets;
  BareFarEnd far(sockets.far, back, std::chrono::milliseconds(0));
  BareDataLoop handedOn(outMessage, backMessage);
  const PString token = rig.core->GetIVRCallToken();
  std::vector<double> panel, baseline, sameThreads;
  std::vector<char> buffer(2048);
  for (auto _ : state) {
    const size_t before = rig.ui->Count(Manager::kChat);
    PString message(text);
    const auto start = Clock::now();
    rig.core->SendChatMsg(token, message, peers::MediaPeer::kContactAddress, peers::MediaPeer::kContactId);
    Clock::time_point shown;
    if (!rig.ui->WaitFor(Manager::kChat, before + 1, shown)) {
      state.SkipWithError("no chat echo");
      break;
    }
    panel.push_back(Ms(shown - start));
    // The link's acknowledgements of the chat and of its echo follow the
    // deliveries: they settle before the bare round trips are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string request(out, 'C');
    const auto bareStart = Clock::now();
    ::send(sockets.near, request.data(), request.size(), 0);
    if (Receive(sockets.near, buffer) <= 0) {
      state.SkipWithError("bare round trip lost a datagram");
      break;
    }
    baseline.push_back(Ms(Clock::now() - bareStart));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double handed = handedOn.Once();
    if (handed < 0) {
      state.SkipWithError("bare data loop lost a datagram");
      break;
    }
    sameThreads.push_back(handed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.counters["out_bytes"] = double(out);
  state.counters["back_bytes"] = double(back);
  state.counters["panel_median_ms"] = Median(panel);
  state.counters["bare_median_ms"] = Median(baseline);
  state.counters["ratio"] = Median(baseline) > 0 ? Median(panel) / Median(baseline) : 0;
  // Against the bare loop with the link's threads, hand-offs, cipher and
  // acknowledgements.
  state.counters["bare_threads_median_ms"] = Median(sameThreads);
  state.counters["ratio_threads"] = Median(sameThreads) > 0 ? Median(panel) / Median(sameThreads) : 0;
}
BENCHMARK(BM_ChatToEchoShown)->Iterations(200)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- at rest

// "bash scripts/demo.sh <tree> --null-audio" with its standard input and
// output in pipes; stopped by TERM (the script then stops its peers).
testsupport::ChildProcess::Options DemoOptions(const std::string& folder)
{
  return {.argv = {"/bin/bash", std::string(KS_SOURCE_DIR) + "/scripts/demo.sh", KS_BUILD_TREE, "--null-audio"},
          .env = {"DEMO_FOLDER=" + folder},
          .drop = {"DEMO_"},
          .stop = testsupport::ChildProcess::Stop::Terminate};
}

// The panel program the script runs (its child), or -1.
pid_t PanelOf(pid_t script)
{
  DIR* proc = ::opendir("/proc");
  pid_t found = -1;
  while (proc != nullptr && found < 0) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr)
      break;
    const std::string stat = testsupport::TempFolder::Read(std::string("/proc/") + entry->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(keystation)") == std::string::npos)
      continue;
    if (std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1) == script)
      found = std::atoi(entry->d_name);
  }
  if (proc != nullptr)
    ::closedir(proc);
  return found;
}

void BM_LoggedInPanelAtRestCpu(benchmark::State& state)
{
  // The in-process panel of the other benchmarks ends first.
  RigSlot().reset();
  const int seconds = g_idleSeconds;
  idle::Run panel;
  double bare = 0;
  for (auto _ : state) {
    testsupport::TempFolder folder;
    testsupport::ChildProcess demo(DemoOptions(folder.File("demo")));
    if (!demo.WaitFor("panel ready")) {
      state.SkipWithError("the demo did not come up");
      break;
    }
    demo.Type("login demo demo");
    if (!demo.WaitFor("conference 42 'Studio'") || !demo.WaitFor("invitation from 'ann' to conference 42")) {
      state.SkipWithError("the panel did not log in");
      break;
    }
    demo.Type("reject 42");
    const pid_t pid = PanelOf(demo.Pid());
    if (!demo.WaitFor("invitation 42 rejected") || pid < 0) {
      state.SkipWithError("the invitation was not rejected");
      break;
    }
    // Let the log-in settle, then measure.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    panel = idle::Measure(pid, seconds);
    demo.Type("logout");
    demo.WaitFor("call 'IVR' cleared", 20000);
    // The script stops its peers once the panel ended: they are gone
    // before the bare process is measured (and a TERM from the tear-down
    // never cuts that stop short).
    demo.Type("quit");
    demo.Finish(60000);
    bare = idle::MeasureBareWakers(panel.wakeRates, seconds);
  }
  state.counters["seconds"] = seconds;
  idle::SetCounters(state, panel, "panel_cpu_s", bare);
}
BENCHMARK(BM_LoggedInPanelAtRestCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
  // --idle_seconds=N shortens the period at rest.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle_seconds=", 15) == 0) {
      const int seconds = std::atoi(argv[i] + 15);
      g_idleSeconds = seconds > 0 ? seconds : g_idleSeconds;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RigSlot().reset();
  CPelmarinOpalManager::ShutdownAtExit();
  return 0;
}
