// The text GUI driven through pipes: a scripted session prints the expected
// lines, its commands reach the UI API, and it ends at the end of input.
#include "pm_fixture.h"

#include <gui/InputClock.h>
#include <gui/SoftPanelUI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

class TextUIApi : public TestUIApi {
 public:
  TextUIApi(int in, int out) : m_in(in), m_out(out) {}
  CPanelUI* CreatePanelUI(int) override
  {
    m_pPanelUI = new CSoftPanelUI(m_in, m_out);
    return m_pPanelUI;
  }

 private:
  int m_in;
  int m_out;
};

// Reads the GUI's output and waits for lines (a guard against a hang only).
class OutputReader {
 public:
  explicit OutputReader(int fd) : m_fd(fd) {}

  // How many of the lines read so far are the line.
  size_t Count(const std::string& line) const { return size_t(std::count(m_lines.begin(), m_lines.end(), line)); }

  bool WaitForLine(const std::string& line)
  {
    const auto deadline = steady_clock::now() + seconds(20);
    for (;;) {
      for (size_t i = m_checked; i < m_lines.size(); ++i) {
        if (m_lines[i] == line) {
          m_checked = i + 1;
          return true;
        }
      }
      if (steady_clock::now() > deadline)
        return false;
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0)
        continue;
      char buffer[1024];
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      m_partial.append(buffer, static_cast<size_t>(n));
      size_t eol;
      while ((eol = m_partial.find('\n')) != std::string::npos) {
        m_lines.push_back(m_partial.substr(0, eol));
        m_partial.erase(0, eol + 1);
      }
    }
  }
  const std::vector<std::string>& Lines() const { return m_lines; }

 private:
  int m_fd;
  std::string m_partial;
  std::vector<std::string> m_lines;
  size_t m_checked = 0;
};

void Send(int fd, const std::string& text)
{
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace

TEST(PanelModelTextGui, ScriptedSessionThroughPipes)
{
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    TextUIApi api(in[0], out[1]);
    ASSERT_EQ(api.Create(0), 1);
    OutputReader reader(out[0]);
    auto gui = std::async(std::launch::async, [&api] { api.StartUI(nullptr); });
    ASSERT_TRUE(reader.WaitForLine("panel ready; type 'help' for the commands"));

    Send(in[1], "help\n");
    ASSERT_TRUE(reader.WaitForLine("  quit                      close the panel"));
    Send(in[1], "login ann s3cret\n");
    ASSERT_TRUE(reader.WaitForLine("log-in requested for ann"));

    // Pushes arrive on another thread.
    api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=bob;dname=Bob\x1b[2J", 0, 0);
    ASSERT_TRUE(reader.WaitForLine("contact 5 'Bob?[2J' Available"));
    api.ReceiveConf(100, "news", "nw", 0, static_cast<FCGlobals::permission_t>(2), 1, 1);
    ASSERT_TRUE(reader.WaitForLine("conference 100 'news' permission=2"));
    ASSERT_TRUE(reader.WaitForLine("key 100 'news' idle permission=2"));
    api.ReceiveChatMsg("t", 5, "Bob", "hi\nthere", 0x55, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("chat from 'Bob' (5): hi?there"));
    api.ReportErrorToUI(static_cast<FCStandardErrorId>(16), 2, "Login failed");
    ASSERT_TRUE(reader.WaitForLine("error 16 code 2: Login failed"));
    api.ReceiveInvite("t", INVITE_INITIATE, "Bob", 300, 0x55, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("invitation from 'Bob' to conference 300 (answer/reject 300)"));

    Send(in[1], "contacts\n");
    ASSERT_TRUE(reader.WaitForLine("contacts: 1"));
    ASSERT_TRUE(reader.WaitForLine("  5 'Bob?[2J' Available"));
    Send(in[1], "answer 300\n");
    ASSERT_TRUE(reader.WaitForLine("invitation 300 accepted"));
    Send(in[1], "answer 300\n");
    ASSERT_TRUE(reader.WaitForLine("no open invitation for 300"));
    Send(in[1], "talk 100\n");
    ASSERT_TRUE(reader.WaitForLine("requested talk+listen on 100"));
    Send(in[1], "chat 5 hello there\n");
    ASSERT_TRUE(reader.WaitForLine("chat sent to 5"));
    Send(in[1], "status 6\n");
    ASSERT_TRUE(reader.WaitForLine("status set to Away"));
    Send(in[1], "talk nothing\n");
    ASSERT_TRUE(reader.WaitForLine("usage: talk <confId>"));
    Send(in[1], "frobnicate\n");
    ASSERT_TRUE(reader.WaitForLine("unknown command 'frobnicate'; type 'help'"));
    Send(in[1], "logout\n");
    ASSERT_TRUE(reader.WaitForLine("log-out requested"));

    close(in[1]);  // end of input ends the GUI
    ASSERT_TRUE(reader.WaitForLine("end of input"));
    ASSERT_EQ(gui.wait_for(seconds(20)), std::future_status::ready);

    EXPECT_EQ(api.Requests(),
              (std::vector<std::string>{
                  "OnLogin2IVR(ann,***,0)",
                  "OnSendInvite(t,2,300,85,5,2)",
                  "OnSetConfUpdate(t,300,2)",
                  "OnSetConfUpdate(me,100,2)",
                  "OnSendChatMsg(IVR,hello there,85,0)",
                  "OnSetStatus(IVR,0,6)",
                  "OnLogoffIVR(IVR)",
              }));
    api.Release();
  }
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

// The requests of the matrix, device and account commands, recorded.
class AccountTextUIApi : public TextUIApi {
 public:
  using TextUIApi::TextUIApi;
  PString OnLogin2Quintar(int retry) override { return Note("OnLogin2Quintar(" + std::to_string(retry) + ")", ""); }
  void OnLogoffQuintar(PString const& token) override { Note("OnLogoffQuintar(" + std::string(token) + ")", ""); }
  void OnKeyStatusChanged(PString const& token, int key, int region, int value, PString) override
  {
    Note("OnKeyStatusChanged(" + std::string(token) + "," + std::to_string(key) + "," + std::to_string(region) + "," +
             std::to_string(value) + ")",
         "");
  }
  PStringArray OnGetPlayerSoundDevices() override
  {
    PStringArray names;
    names.AppendString("Speakers");
    names.AppendString("NullAudio");
    return names;
  }
  PString OnGetSelectedPlayerSoundDevice(bool) override { return "NullAudio"; }
  PStringArray OnGetRecorderSoundDevices() override
  {
    PStringArray names;
    names.AppendString("NullAudio");
    return names;
  }
  PString OnGetSelectedRecorderSoundDevice(bool) override { return "NullAudio"; }
  void OnGetPreferences(PString const& token) override { Account("OnGetPreferences", token); }
  void OnGetContactGroups(PString const& token) override { Account("OnGetContactGroups", token); }
  void OnGetContacts(PString const& token) override { Account("OnGetContacts", token); }

  std::vector<std::string> Notes()
  {
    TsaLockGuard guard(m_notesLock);
    return m_notes;
  }
  // The account requests and whether each ran on the authenticating thread.
  std::vector<std::string> AccountRequests()
  {
    TsaLockGuard guard(m_notesLock);
    return m_account;
  }
  std::atomic<std::thread::id> authenticatingThread{};

 private:
  PString Note(const std::string& line, const char* answer)
  {
    TsaLockGuard guard(m_notesLock);
    m_notes.push_back(line);
    return answer;
  }
  void Account(const char* name, PString const& token)
  {
    const bool same = std::this_thread::get_id() == authenticatingThread.load();
    TsaLockGuard guard(m_notesLock);
    m_account.push_back(std::string(name) + "(" + std::string(token) + ")" + (same ? " on the callback" : ""));
  }
  TsaMutex m_notesLock;
  std::vector<std::string> m_notes TSA_GUARDED_BY(m_notesLock);
  std::vector<std::string> m_account TSA_GUARDED_BY(m_notesLock);
};

TEST(PanelModelTextGui, MatrixDeviceAndKeyCommandsAndAccountRequests)
{
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    AccountTextUIApi api(in[0], out[1]);
    ASSERT_EQ(api.Create(0), 1);
    OutputReader reader(out[0]);
    auto gui = std::async(std::launch::async, [&api] { api.StartUI(nullptr); });
    ASSERT_TRUE(reader.WaitForLine("panel ready; type 'help' for the commands"));

    // Authenticated: the account requests follow on another thread.
    std::thread data([&api] {
      api.authenticatingThread = std::this_thread::get_id();
      api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
    });
    data.join();
    ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 4660"));
    api.ReceiveConf(100, "news", "nw", 0, static_cast<FCGlobals::permission_t>(3), 1, 2);
    api.ReceiveConf(7, "ifb", "if", 1, static_cast<FCGlobals::permission_t>(1), 2, 2);
    ASSERT_TRUE(reader.WaitForLine("key 7 'ifb' idle permission=1 IFB"));

    Send(in[1], "keys\n");
    ASSERT_TRUE(reader.WaitForLine("keys: 2"));
    ASSERT_TRUE(reader.WaitForLine("  7 'ifb' idle permission=1 IFB"));
    ASSERT_TRUE(reader.WaitForLine("  100 'news' idle permission=3"));
    Send(in[1], "mlogin\n");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in requested"));
    Send(in[1], "mkey 12 1 1\n");
    ASSERT_TRUE(reader.WaitForLine("matrix key 12 region 1 value 1 sent"));
    for (const char* bad : {"mkey\n", "mkey 1 2\n", "mkey 1 2 x\n", "mkey 256 0 0\n"}) {
      Send(in[1], bad);
      ASSERT_TRUE(reader.WaitForLine("usage: mkey <key> <region> <value>   (each 0..255)")) << bad;
    }
    Send(in[1], "mlogout\n");
    ASSERT_TRUE(reader.WaitForLine("matrix log-out requested"));
    Send(in[1], "devices\n");
    ASSERT_TRUE(reader.WaitForLine("playback devices: 2"));
    ASSERT_TRUE(reader.WaitForLine("    Speakers"));
    ASSERT_TRUE(reader.WaitForLine("  * NullAudio"));
    ASSERT_TRUE(reader.WaitForLine("capture devices: 1"));
    ASSERT_TRUE(reader.WaitForLine("  * NullAudio"));
    Send(in[1], "help\n");
    ASSERT_TRUE(reader.WaitForLine("  devices                   list the sound devices (* selected)"));

    close(in[1]);
    ASSERT_TRUE(reader.WaitForLine("end of input"));
    ASSERT_EQ(gui.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(api.Notes(),
              (std::vector<std::string>{"OnLogin2Quintar(0)", "OnKeyStatusChanged(QNT,12,1,1)", "OnLogoffQuintar()"}));
    api.Release();
    EXPECT_EQ(api.AccountRequests(),
              (std::vector<std::string>{"OnGetPreferences(IVR)", "OnGetContactGroups(IVR)", "OnGetContacts(IVR)"}));
  }
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

// The trunk-host requests of the text GUI, recorded; two interfaces are listed.
class TrunkhostTextUIApi : public TextUIApi {
 public:
  using TextUIApi::TextUIApi;
  void OnStartTrunkhost() override { Note("OnStartTrunkhost"); }
  void OnStopTrunkhost() override { Note("OnStopTrunkhost"); }
  void OnConnectToTrunkhost() override { Note("OnConnectToTrunkhost"); }
  void OnDisconnectFromTrunkhost() override { Note("OnDisconnectFromTrunkhost"); }
  int OnGetInterfaceListSize() override { return 2; }
  CInterfaceInfo* OnGetInterfaceInfo(uint32_t index) override
  {
    Note("OnGetInterfaceInfo(" + std::to_string(index) + ")");
    return index == 0 ? new CInterfaceInfo(0, 0, "", "", 0, 0) : new CInterfaceInfo(1, 1, "FILE", "files", 4, 2);
  }
  void OnGetAvailableChannels(PString const& token) override
  {
    Note("OnGetAvailableChannels(" + std::string(token) + ")");
  }
  void OnGetChannelConfigurations(PString const& token) override
  {
    Note("OnGetChannelConfigurations(" + std::string(token) + ")");
  }
  void OnConnectPort(int connect, int interfaceIndex, int direction, int port) override
  {
    Note("OnConnectPort(" + std::to_string(connect) + "," + std::to_string(interfaceIndex) + "," +
         std::to_string(direction) + "," + std::to_string(port) + ")");
  }
  std::vector<std::string> Notes()
  {
    TsaLockGuard guard(m_notesLock);
    return m_notes;
  }

 private:
  void Note(const std::string& line)
  {
    TsaLockGuard guard(m_notesLock);
    m_notes.push_back(line);
  }
  TsaMutex m_notesLock;
  std::vector<std::string> m_notes TSA_GUARDED_BY(m_notesLock);
};

TEST(PanelModelTextGui, TrunkhostCommandsReachTheirRequests)
{
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    TrunkhostTextUIApi api(in[0], out[1]);
    ASSERT_EQ(api.Create(0), 1);
    OutputReader reader(out[0]);
    auto gui = std::async(std::launch::async, [&api] { api.StartUI(nullptr); });
    ASSERT_TRUE(reader.WaitForLine("panel ready; type 'help' for the commands"));

    Send(in[1], "help\n");
    ASSERT_TRUE(reader.WaitForLine("  trunkhost start|stop|connect|disconnect  control the trunk host"));
    ASSERT_TRUE(reader.WaitForLine("  interfaces                list the trunk host's interfaces"));
    ASSERT_TRUE(
        reader.WaitForLine("  channels                  ask the server for the channels and the ports they use"));
    for (const char* word : {"start", "connect", "disconnect", "stop"}) {
      Send(in[1], std::string("trunkhost ") + word + "\n");
      ASSERT_TRUE(reader.WaitForLine(std::string("trunk host ") + word + " requested"));
    }
    Send(in[1], "interfaces\n");
    ASSERT_TRUE(reader.WaitForLine("interfaces: 2"));
    ASSERT_TRUE(reader.WaitForLine("  0 (not valid) '' '' inputs=0 outputs=0"));
    ASSERT_TRUE(reader.WaitForLine("  1 'FILE' 'files' inputs=4 outputs=2"));
    Send(in[1], "channels\n");
    ASSERT_TRUE(reader.WaitForLine("channel lists requested"));
    Send(in[1], "connectport 1 2 3\n");
    ASSERT_TRUE(reader.WaitForLine("connect of port 3 direction 2 on interface 1 requested"));
    Send(in[1], "disconnectport 1 1 0\n");
    ASSERT_TRUE(reader.WaitForLine("disconnect of port 0 direction 1 on interface 1 requested"));

    // Bad arguments print the usage and send nothing.
    const struct {
      const char* line;
      const char* usage;
    } bad[] = {
        {"trunkhost\n", "usage: trunkhost start|stop|connect|disconnect"},
        {"trunkhost restart\n", "usage: trunkhost start|stop|connect|disconnect"},
        {"connectport\n", "usage: connectport <interface> <direction 1|2> <port>"},
        {"connectport 1 2\n", "usage: connectport <interface> <direction 1|2> <port>"},
        {"connectport 1 3 0\n", "usage: connectport <interface> <direction 1|2> <port>"},
        {"connectport -1 1 0\n", "usage: connectport <interface> <direction 1|2> <port>"},
        {"disconnectport 1 1 x\n", "usage: disconnectport <interface> <direction 1|2> <port>"},
        {"disconnectport 1 0 99999999999\n", "usage: disconnectport <interface> <direction 1|2> <port>"},
    };
    for (const auto& c : bad) {
      Send(in[1], c.line);
      ASSERT_TRUE(reader.WaitForLine(c.usage)) << c.line;
    }

    // The poll reports the status every two seconds: only changes are printed.
    const auto ready = static_cast<FCGlobals::trunkhoststatus_t>(1);
    const auto notReady = static_cast<FCGlobals::trunkhoststatus_t>(0);
    for (const auto status : {ready, ready, notReady, notReady, notReady, ready})
      api.ReceiveTrunkhostStatus(status, 2, 0);
    api.ReceiveTrunkhostProcessStatus(1);
    ASSERT_TRUE(reader.WaitForLine("trunk host process running"));
    EXPECT_EQ(reader.Count("trunk host status 1"), 2u);
    EXPECT_EQ(reader.Count("trunk host status 0"), 1u);

    close(in[1]);
    ASSERT_TRUE(reader.WaitForLine("end of input"));
    ASSERT_EQ(gui.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(api.Notes(),
              (std::vector<std::string>{"OnStartTrunkhost", "OnConnectToTrunkhost", "OnDisconnectFromTrunkhost",
                                        "OnStopTrunkhost", "OnGetInterfaceInfo(0)", "OnGetInterfaceInfo(1)",
                                        "OnGetAvailableChannels(IVR)", "OnGetChannelConfigurations(IVR)",
                                        "OnConnectPort(1,1,2,3)", "OnConnectPort(0,1,1,0)"}));
    api.Release();
  }
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

TEST(PanelModelTextGui, CommandsStampTheLastInputTime)
{
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  {
    CSoftPanelUI gui(-1, out[1]);
    PanelInputClock::SetLastInputMs(1);
    gui.HandleCommand("help");
    EXPECT_GT(PanelInputClock::LastInputMs(), 1U);
    EXPECT_LE(PanelInputClock::LastInputMs(), PanelInputClock::NowMs());
  }
  close(out[0]);
  close(out[1]);
}

// The settings the version announcement was written to.
class AnnouncingUIApi : public TestUIApi {
 public:
  PString OnGetProductUpdateVersion() override { return "2.8.0.0"; }
  PString OnGetProductUpdateUrl() override { return "https://example.invalid/panel-2.8\x1b[2J"; }
};

TEST(PanelModelTextGui, ANewVersionIsPrintedWithItsNameAndAddress)
{
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  {
    AnnouncingUIApi api;
    CSoftPanelUI gui(-1, out[1]);
    OutputReader reader(out[0]);
    gui.Create(&api);
    gui.OnNewVersionAvailable(false);
    gui.OnNewVersionAvailable(true);
    EXPECT_TRUE(
        reader.WaitForLine("a new version is available: '2.8.0.0' from 'https://example.invalid/panel-2.8?[2J'"));
    EXPECT_EQ(reader.Lines(),
              (std::vector<std::string>{"panel ready; type 'help' for the commands",
                                        "a new version is available: '2.8.0.0' from "
                                        "'https://example.invalid/panel-2.8?[2J'"}));
  }
  close(out[0]);
  close(out[1]);
}

TEST(PanelModelTextGui, QuitAndCloseEndLaunch)
{
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    CSoftPanelUI gui(in[0], out[1]);
    OutputReader reader(out[0]);
    Send(in[1], "quit\n");
    EXPECT_EQ(gui.Launch(nullptr), 1);
    EXPECT_TRUE(reader.WaitForLine("bye"));
    // AX_OnClose wakes a Launch that waits for input.
    auto running = std::async(std::launch::async, [&gui] { return gui.Launch(nullptr); });
    gui.AX_OnClose();
    ASSERT_EQ(running.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reader.WaitForLine("closed"));
    // Commands before the UI API is known are refused, not crashed on.
    EXPECT_TRUE(gui.HandleCommand("talk 5"));
    EXPECT_TRUE(reader.WaitForLine("not connected to the panel yet"));
  }
  close(in[0]);
  close(in[1]);
  close(out[0]);
  close(out[1]);
}
