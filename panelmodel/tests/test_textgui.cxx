// The text GUI driven through pipes: a scripted session prints the expected
// lines, its commands reach the UI API, and it ends at the end of input.
#include "pm_fixture.h"

#include <gui/InputClock.h>
#include <gui/PanelChecks.h>
#include <gui/PanelWords.h>
#include <gui/SoftPanelUI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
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
  TextUIApi() = default;
  TextUIApi(int in, int out) : m_in(in), m_out(out) {}
  void SetPipes(int in, int out)
  {
    m_in = in;
    m_out = out;
  }
  CPanelUI* CreatePanelUI(int) override
  {
    m_pPanelUI = new CSoftPanelUI(m_in, m_out, matrixEndWait, trunkhostStopWait, quitWait, serverEndWait,
                                  matrixResultWait, stoppedTrunkhostRuns);
    return m_pPanelUI;
  }
  // The matrix call as the core holds it: its token from the log-in's
  // acceptance until the core forgets it, at once when it ends ("QNT": no
  // call); the GUI hears of the end later.
  PString OnGetQntCallToken() override
  {
    std::lock_guard<std::mutex> guard(m_coreLock);
    return m_matrixToken;
  }
  void HoldMatrixCall(const std::string& token)
  {
    std::lock_guard<std::mutex> guard(m_coreLock);
    m_matrixToken = token;
  }
  // The core accepts a matrix log-in: it holds the call, then says so.
  void AcceptMatrixLogIn(const std::string& token)
  {
    HoldMatrixCall(token);
    ReceiveLoginResult(1, 153, token, 0);
  }
  // The matrix call ends: the core forgets it, then reports the end.
  void EndMatrixCall()
  {
    HoldMatrixCall("QNT");
    SetCallCleared("QNT", 0);
  }
  // The panel's settings as the core reads them, empty unless set.
  PString OnGetFromConfigFile(PString section, PString key, PString dflt) override
  {
    std::lock_guard<std::mutex> guard(m_coreLock);
    const auto it = m_settings.find(std::string(section) + "/" + std::string(key));
    return it == m_settings.end() ? dflt : PString(it->second);
  }
  void SetSetting(const std::string& section, const std::string& key, const std::string& value)
  {
    std::lock_guard<std::mutex> guard(m_coreLock);
    m_settings[section + "/" + key] = value;
  }
  // Where the server call goes, from the settings; by default to the log-in
  // server's host on mediaserver's port.
  int OnIsMediaIpEnabled() override { return OnGetFromConfigFile("Client Config", "usemediaip", "false") == "true"; }
  PString OnGetMediaServer() override { return OnGetFromConfigFile("Client Config", "mediaserver", "127.0.0.2:6001"); }
  PString OnGetLoginServer() override { return OnGetFromConfigFile("Client Config", "loginserver", "127.0.0.2:6000"); }
  // How long the GUI waits for a matrix call's end at the end of a session,
  // for a stopping trunk host's end before a start, at "quit", for the
  // server call's end after its log-off, and for a matrix log-in's result.
  milliseconds matrixEndWait{10000};
  milliseconds trunkhostStopWait{10000};
  milliseconds quitWait{10000};
  milliseconds serverEndWait{10000};
  milliseconds matrixResultWait{25000};
  // Whether the trunk host this panel stopped still runs (by default no
  // trunk host is started here).
  std::function<bool()> stoppedTrunkhostRuns = [] { return false; };
  void OnLogoffIVR(PString const& token) override
  {
    {
      std::lock_guard<std::mutex> guard(m_logOffLock);
      m_logOffThread = std::this_thread::get_id();
      m_loggedOff = true;
    }
    m_logOff.notify_all();
    TestUIApi::OnLogoffIVR(token);
  }
  // Waits (a guard against a hang only) for a log-off request.
  bool WaitForLogOff()
  {
    std::unique_lock<std::mutex> guard(m_logOffLock);
    return m_logOff.wait_for(guard, seconds(20), [this] { return m_loggedOff; });
  }
  std::thread::id LogOffThread()
  {
    std::lock_guard<std::mutex> guard(m_logOffLock);
    return m_logOffThread;
  }

 private:
  int m_in = -1;
  int m_out = -1;
  std::mutex m_coreLock;
  std::string m_matrixToken = "QNT";
  std::map<std::string, std::string> m_settings;
  std::mutex m_logOffLock;
  std::condition_variable m_logOff;
  bool m_loggedOff = false;
  std::thread::id m_logOffThread;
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
  // Reads the whole lines written so far; how many have been read in all.
  size_t ReadAvailable()
  {
    pollfd pfd{m_fd, POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0) {
      char buffer[1024];
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      m_partial.append(buffer, static_cast<size_t>(n));
    }
    size_t eol;
    while ((eol = m_partial.find('\n')) != std::string::npos) {
      m_lines.push_back(m_partial.substr(0, eol));
      m_partial.erase(0, eol + 1);
    }
    return m_lines.size();
  }

 private:
  int m_fd;
  std::string m_partial;
  std::vector<std::string> m_lines;
  size_t m_checked = 0;
};

constexpr const char* kStoppedRefusal =
    "refused: the trunk host was stopped (type 'trunkhost start', then wait for its status)";
constexpr const char* kNotAnsweredRefusal =
    "refused: the trunk host started after the stop has not answered yet (wait for its status)";

void Send(int fd, const std::string& text)
{
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

}  // namespace

// A text GUI on pipes with its Launch running, as the panel runs it.
class PipedTextGui {
 public:
  explicit PipedTextGui(TextUIApi& api) : m_api(api)
  {
    EXPECT_EQ(pipe(m_in), 0);
    EXPECT_EQ(pipe(m_out), 0);
    api.SetPipes(m_in[0], m_out[1]);
    EXPECT_EQ(api.Create(0), 1);
    reader = std::make_unique<OutputReader>(m_out[0]);
    m_gui = std::async(std::launch::async, [this] {
      m_launchThread = std::this_thread::get_id();
      m_api.StartUI(nullptr);
    });
    EXPECT_TRUE(reader->WaitForLine("panel ready; type 'help' for the commands"));
  }
  ~PipedTextGui()
  {
    if (m_in[1] >= 0)
      close(m_in[1]);
    EXPECT_EQ(m_gui.wait_for(seconds(20)), std::future_status::ready);
    m_api.Release();
    close(m_in[0]);
    close(m_out[0]);
    close(m_out[1]);
  }
  PipedTextGui(const PipedTextGui&) = delete;
  PipedTextGui& operator=(const PipedTextGui&) = delete;

  void Type(const std::string& line) { Send(m_in[1], line + "\n"); }
  // Types the line and waits for the answer.
  bool Answer(const std::string& line, const std::string& answer)
  {
    Type(line);
    return reader->WaitForLine(answer);
  }
  // Logs in as ann, with the server's authentication: the session is open.
  bool LogIn()
  {
    if (!Answer("login ann s3cret", "log-in requested for ann"))
      return false;
    m_api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
    return reader->WaitForLine("authenticated 'ann' user 4660");
  }
  void CloseInput()
  {
    close(m_in[1]);
    m_in[1] = -1;
  }
  // Ends the input and waits for Launch to return.
  bool EndInput()
  {
    CloseInput();
    return reader->WaitForLine("end of input") && m_gui.wait_for(seconds(20)) == std::future_status::ready;
  }
  std::thread::id LaunchThread() const { return m_launchThread; }

  std::unique_ptr<OutputReader> reader;

 private:
  TextUIApi& m_api;
  int m_in[2] = {-1, -1};
  int m_out[2] = {-1, -1};
  std::future<void> m_gui;
  std::atomic<std::thread::id> m_launchThread{};
};

TEST(PanelModelTextGui, ScriptedSessionThroughPipes)
{
  TextUIApi api;
  // The end of the input waits for the log-out's call end, which no one reports here.
  api.quitWait = milliseconds(200);
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;

  ASSERT_TRUE(gui.Answer("help", "  quit                                     close the panel"));
  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  // Authenticated: the session is open.
  api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 4660"));

  // Pushes arrive on another thread.
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=bob;dname=Bob\x1b[2J", 0, 0);
  ASSERT_TRUE(reader.WaitForLine("contact 5 'Bob?[2J' Available (4)"));
  api.ReceiveConf(100, "news", "nw", 0, static_cast<FCGlobals::permission_t>(2), 1, 1);
  ASSERT_TRUE(reader.WaitForLine("conference 100 'news', permission talk+listen (2)"));
  ASSERT_TRUE(reader.WaitForLine("key 100 'news' idle, permission talk+listen (2)"));
  api.ReceiveChatMsg("t", 5, "Bob", "hi\nthere", 0x55, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("chat from 'Bob' (5): hi?there"));
  // A terminal takes an 8-bit control (CSI written in UTF-8) as an escape
  // too; bytes that are not UTF-8 are no letters. Letters outside ASCII stay.
  api.ReceiveChatMsg("t", 5, "Bob",
                     "J\xFCrgen \xC2\x9B"
                     "2J J\xC3\xBCrgen\xE2\x80\x94\xF0\x9F\x98\x80 \xE2\x80",
                     0x55, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("chat from 'Bob' (5): J?rgen ?2J J\xC3\xBCrgen\xE2\x80\x94\xF0\x9F\x98\x80 ??"));
  api.ReportErrorToUI(static_cast<FCStandardErrorId>(16), 2, "Login failed");
  ASSERT_TRUE(reader.WaitForLine("no sound device for the call (16, 2): Login failed"));
  api.ReceiveInvite("t", INVITE_INITIATE, "Bob", 300, 0x55, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("invitation from 'Bob' to conference 300 (answer/reject 300)"));

  ASSERT_TRUE(gui.Answer("contacts", "contacts: 1"));
  ASSERT_TRUE(reader.WaitForLine("  5 'Bob?[2J' Available (4)"));
  ASSERT_TRUE(gui.Answer("answer 300", "invitation 300 accepted"));
  ASSERT_TRUE(gui.Answer("answer 300", "no open invitation for 300"));
  ASSERT_TRUE(gui.Answer("talk 100", "requested talk+listen on 100"));
  ASSERT_TRUE(gui.Answer("chat 5 hello there", "chat sent to 5"));
  ASSERT_TRUE(gui.Answer("chat 9 hello", "no contact 9 (type 'contacts')"));
  ASSERT_TRUE(gui.Answer("status 6", "status set to Away (6)"));
  ASSERT_TRUE(gui.Answer("talk nothing", "usage: talk <confId>"));
  ASSERT_TRUE(gui.Answer("frobnicate", "unknown command 'frobnicate'; type 'help'"));
  ASSERT_TRUE(gui.Answer("logout", "log-out requested"));
  ASSERT_TRUE(gui.EndInput());

  EXPECT_EQ(api.Requests(),
            (std::vector<std::string>{
                "OnLogin2IVR(ann,***,0)",
                "OnSendInvite(t,2,300,85,5,2)",
                "OnSetConfUpdate(t,300,2)",
                "OnSetConfUpdate(me,100,2)",
                "OnSendChatMsg(IVR,hello there,85,5)",
                "OnSetStatus(IVR,0,6)",
                "OnLogoffIVR(IVR)",
            }));
}

// A log-in is refused while one runs or a session is open; a log-out
// without a session is refused too; neither calls anything. After the
// server call has ended the panel's copies are gone, the session commands
// are refused, and a log-in works again.
TEST(PanelModelTextGui, SecondLogInAndLogOutWithoutSessionAreRefused)
{
  TextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;

  ASSERT_TRUE(gui.Answer("logout", "not logged in"));
  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  ASSERT_TRUE(gui.Answer("login ann s3cret", "a log-in is already under way; wait for its result or type 'logout'"));
  api.ReceiveLoginResult(0, 130, "1", 0);
  ASSERT_TRUE(reader.WaitForLine("server log-in accepted (130)"));
  api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 4660"));
  ASSERT_TRUE(gui.Answer("login bob other", "already logged in; type 'logout' first"));

  api.ReceiveConf(100, "news", "nw", 0, static_cast<FCGlobals::permission_t>(2), 1, 1);
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=bob;dname=Bob", 0, 0);
  api.ReceiveInvite("t", INVITE_INITIATE, "Bob", 300, 0x55, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("invitation from 'Bob' to conference 300 (answer/reject 300)"));
  ASSERT_TRUE(gui.Answer("keys", "keys: 1"));

  ASSERT_TRUE(gui.Answer("logout", "log-out requested"));
  ASSERT_TRUE(gui.Answer("logout", "a log-out is already under way"));
  // The call ends: the model and the panel forget the session.
  api.SetCallCleared("IVR", 0);
  ASSERT_TRUE(reader.WaitForLine("logged out"));
  for (const char* line : {"keys", "contacts", "talk 100", "answer 300", "chat 5 hi"})
    ASSERT_TRUE(gui.Answer(line, "not logged in")) << line;
  ASSERT_TRUE(gui.LogIn());
  // The invitation and the keys of the first session are gone.
  ASSERT_TRUE(gui.Answer("answer 300", "no open invitation for 300"));
  ASSERT_TRUE(gui.Answer("keys", "keys: 0"));
  ASSERT_TRUE(gui.Answer("contacts", "contacts: 0"));
  ASSERT_TRUE(gui.EndInput());

  EXPECT_EQ(api.RequestsNamed("OnLogin2IVR"),
            (std::vector<std::string>{"OnLogin2IVR(ann,***,0)", "OnLogin2IVR(ann,***,0)"}));
  EXPECT_EQ(api.RequestsNamed("OnLogoffIVR"), (std::vector<std::string>{"OnLogoffIVR(IVR)"}));
  EXPECT_TRUE(api.RequestsNamed("OnSendInvite").empty());
  EXPECT_TRUE(api.RequestsNamed("OnSetConfUpdate").empty());
  EXPECT_TRUE(api.RequestsNamed("OnSendChatMsg").empty());
}

// A chat is measured as the data link will carry it, with the panel's
// address from the authentication and the display name from the
// preferences (kept across sessions, as the core keeps it): one the link
// could not carry is refused with the longest text that fits now, and
// nothing is requested for it.
TEST(PanelModelTextGui, AChatTheDataLinkCouldNotCarryIsRefused)
{
  TextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  auto logIn = [&](const char* preferences) {
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    api.ReceiveAuthentication("t", "ann", 0x0001000200030004ull, 77, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 281483566841860"));
    api.ReceivePreferences("t", preferences);
    ASSERT_TRUE(reader.WaitForLine("preferences received"));
    api.ReceiveContact("t", MODIF_ADD, 8, 1, 4, 0x0001000200030005ull, "uname=ann;dname=Ann", 0, 0);
    ASSERT_TRUE(reader.WaitForLine("contact 8 'Ann' Available (4)"));
    // Contact 9's address holds two bytes the link doubles.
    api.ReceiveContact("t", MODIF_ADD, 9, 1, 4, 0x7E7D000000000000ull, "uname=bob;dname=Bob", 0, 0);
    ASSERT_TRUE(reader.WaitForLine("contact 9 'Bob' Available (4)"));
  };
  auto refused = [](size_t takes, size_t longest) {
    return "chat not sent: it takes " + std::to_string(takes) +
        " bytes on the data link, which carries 1462; the longest text that fits now is " + std::to_string(longest) +
        " bytes (each '~' and '}' counts twice)";
  };
  const std::string fits(1375, 'x');

  // "cid=281483566841860;uname=Demo Operator;TxtMessage=" and 1375 bytes fit.
  logIn("dname=Demo Operator;codec=SpeexWide");
  const struct {
    std::string line;
    std::string answer;
  } cases[] = {
      {"chat 8 " + fits, "chat sent to 8"},
      {"chat 8 " + fits + "x", refused(1463, 1375)},
      {"chat 8 " + std::string(1374, 'x') + "~", refused(1463, 1375)},
      {"chat 8 " + std::string(1373, 'x') + "\xC3\xA9", "chat sent to 8"},
      {"chat 9 " + fits, refused(1464, 1373)},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(gui.Answer(c.line, c.answer)) << c.answer;
  // A longer display name leaves less room.
  api.ReceivePreferences("t", "uname=ann;dname=Operator of Studio B");
  ASSERT_TRUE(reader.WaitForLine("preferences received"));
  ASSERT_TRUE(gui.Answer("chat 8 " + fits, refused(1469, 1368)));
  // The next session keeps it while its preferences name none.
  ASSERT_TRUE(gui.Answer("logout", "log-out requested"));
  api.SetCallCleared("IVR", 0);
  ASSERT_TRUE(reader.WaitForLine("logged out"));
  logIn("codec=SpeexWide");
  ASSERT_TRUE(gui.Answer("chat 8 " + fits, refused(1469, 1368)));
  // "dname" without '=' empties it.
  api.ReceivePreferences("t", "dname;codec=SpeexWide");
  ASSERT_TRUE(reader.WaitForLine("preferences received"));
  ASSERT_TRUE(gui.Answer("chat 8 " + std::string(1388, 'x'), "chat sent to 8"));
  ASSERT_TRUE(gui.Answer("chat 8 " + std::string(1389, 'x'), refused(1463, 1388)));
  ASSERT_TRUE(gui.EndInput());

  const std::vector<std::string> chats = api.RequestsNamed("OnSendChatMsg");
  ASSERT_EQ(chats.size(), 3U);
  EXPECT_EQ(chats[0], "OnSendChatMsg(IVR," + fits + ",281483566841861,8)");
}

// Each log-in that ends without a call, and each log-in time-out, is told
// in words and logged off by the GUI on the thread that runs Launch, once;
// then a log-in works again.
TEST(PanelModelTextGui, RefusedLogInIsToldInWordsAndLoggedOff)
{
  const struct {
    const char* name;
    std::function<void(TextUIApi&)> end;
    const char* told;
  } cases[] = {
      {"wrong password", [](TextUIApi& a) { a.ReceiveLoginResult(0, 131, "IVR", 17); },
       "server log-in refused by the server (131, 17)"},
      {"version refused", [](TextUIApi& a) { a.ReceiveLoginResult(0, 131, "IVR", 11); },
       "server log-in refused: the server does not accept this panel's version (131, 11)"},
      {"silent server", [](TextUIApi& a) { a.ReceiveLoginResult(0, 132, "IVR", 18); },
       "server log-in failed: server not reachable or its certificate not accepted (132, 18)"},
      {"no digest", [](TextUIApi& a) { a.ReceiveLoginResult(0, 134, "IVR", 18); },
       "server log-in failed: the password digest could not be computed (134, 18)"},
      {"set-up time-out",
       [](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(9), 1, "Login timeout"); },
       "log-in timed out during the connection set-up (9, 1): Login timeout"},
      {"loading time-out",
       [](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(10), 1, "Login timeout"); },
       "log-in timed out while loading your data (10, 1): Login timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextUIApi api;
    // The end of the input waits for the last log-in's result, which no one reports here.
    api.quitWait = milliseconds(200);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    c.end(api);
    ASSERT_TRUE(reader.WaitForLine(c.told));
    ASSERT_TRUE(api.WaitForLogOff());
    EXPECT_EQ(api.LogOffThread(), gui.LaunchThread());
    ASSERT_TRUE(gui.Answer("login ann s3cret", "a log-out is under way; log in again once 'logged out' is shown"));
    api.SetCallCleared("IVR", 0);
    ASSERT_TRUE(reader.WaitForLine("logged out"));
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.RequestsNamed("OnLogoffIVR"), (std::vector<std::string>{"OnLogoffIVR(IVR)"}));
    EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), 2U);
  }
}

namespace {

// One step of a sequence on the piped panel: a line typed, then what the
// scripted core does, then the lines awaited in order.
template <class Api>
struct GuiStep {
  std::string typed;
  std::function<void(Api&)> core;
  std::vector<std::string> lines;
};
using LogInStep = GuiStep<TextUIApi>;

template <class Api>
void RunGuiSteps(PipedTextGui& gui, Api& api, const std::vector<GuiStep<Api>>& steps)
{
  for (const GuiStep<Api>& step : steps) {
    SCOPED_TRACE(step.typed);
    if (!step.typed.empty())
      gui.Type(step.typed);
    if (step.core) {
      ASSERT_NO_FATAL_FAILURE(step.core(api));
    }
    for (const std::string& line : step.lines) {
      ASSERT_TRUE(gui.reader->WaitForLine(line)) << line;
    }
  }
}

}  // namespace

// A log-out (or quit, or a time-out's log-off) that meets a log-in whose
// result is still due: the core places the call when the result comes, so
// the panel logs off the call that result names once it is in, says
// "logged out" only when that call's end is reported, and logs in again
// only after it; a refused result is logged off as before.
TEST(PanelModelTextGui, ALogOutDuringTheLogInEndsTheCallItsResultPlaces)
{
  const std::string kept = "the log-in is being ended: it is logged off once its result is in";
  const std::string waitOut = "a log-out is under way; log in again once 'logged out' is shown";
  const auto result = [](int code, const char* token, int detail) {
    return [=](TextUIApi& a) { a.ReceiveLoginResult(0, code, token, detail); };
  };
  const auto logOffAsked = [](TextUIApi& a) { ASSERT_TRUE(a.WaitForLogOff()); };
  const auto cleared = [](TextUIApi& a) { a.SetCallCleared("IVR", 0); };
  const struct {
    const char* name;
    std::vector<LogInStep> steps;
    std::vector<std::string> logOffs;  // the log-offs asked for
    bool loggedInAgain;  // a new log-in went through at the end
  } cases[] = {
      {"logout before the result, which places a call",
       {{"logout", nullptr, {"log-out requested", kept}},
        {"login ann s3cret", nullptr, {waitOut}},
        {"", result(130, "7", 0), {"server log-in accepted (130)", "logging off the log-in's server call"}},
        {"", logOffAsked, {}},
        // Not logged out before the call's end.
        {"login ann s3cret", nullptr, {waitOut}},
        {"", cleared, {"logged out"}}},
       {"OnLogoffIVR(7)"},
       true},
      {"logout before a refused result",
       {{"logout", nullptr, {"log-out requested", kept}},
        {"", result(131, "IVR", 17), {"server log-in refused by the server (131, 17)"}},
        {"", logOffAsked, {}},
        {"login ann s3cret", nullptr, {waitOut}},
        {"", cleared, {"logged out"}}},
       {"OnLogoffIVR(IVR)"},
       true},
      {"a time-out's log-off before a late result that places a call",
       {{"",
         [](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(9), 1, "Login timeout"); },
         {"logging off: the log-in ran out of time"}},
        {"", logOffAsked, {}},
        {"", cleared, {"logged out"}},
        {"", result(130, "7", 0), {"server log-in accepted (130)", "logging off: you logged out during the log-in"}},
        {"login ann s3cret", nullptr, {waitOut}},
        {"", cleared, {"logged out"}}},
       {"OnLogoffIVR(IVR)", "OnLogoffIVR(7)"},
       true},
      {"logout before a result that never comes: the log-in's time-out logs off",
       {{"logout", nullptr, {"log-out requested", kept}},
        {"",
         [](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(9), 1, "Login timeout"); },
         {"logging off: the log-in ran out of time"}},
        {"", logOffAsked, {}},
        {"login ann s3cret", nullptr, {waitOut}},
        {"", cleared, {"logged out"}}},
       {"OnLogoffIVR(IVR)"},
       true},
      {"quit before the result, which places a call",
       {{"quit", nullptr, {"waiting for the log-in's result to end it"}},
        {"", result(130, "7", 0), {"logging off the log-in's server call"}},
        {"", logOffAsked, {}},
        {"", cleared, {"logged out", "bye"}}},
       {"OnLogoffIVR(7)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextUIApi api;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    ASSERT_NO_FATAL_FAILURE(RunGuiSteps(gui, api, c.steps));
    // Told once per call's end, never before it.
    EXPECT_EQ(reader.Count("logged out"), c.logOffs.size());
    if (c.loggedInAgain) {
      ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
      api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
      ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 4660"));
      ASSERT_TRUE(gui.EndInput());
      EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), 2U);
    } else {
      EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), 1U);
    }
    EXPECT_EQ(api.RequestsNamed("OnLogoffIVR"), c.logOffs);
  }
}

// A log-off of the server call whose end the core never reports ends the
// wait at its bound, saying so; the next log-in goes through.
TEST(PanelModelTextGui, AServerCallEndNeverReportedEndsTheLogOutAtItsBound)
{
  TextUIApi api;
  api.serverEndWait = milliseconds(200);
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.LogIn());
  ASSERT_TRUE(gui.Answer("logout", "log-out requested"));
  ASSERT_TRUE(api.WaitForLogOff());
  ASSERT_TRUE(gui.Answer("login ann s3cret", "a log-out is under way; log in again once 'logged out' is shown"));
  ASSERT_TRUE(
      reader.WaitForLine("the server call's end was not reported within 200 ms; logged out as far as the "
                         "panel can tell (a log-in may be refused while that call lasts)"));
  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  // The end reported late shows nothing: the session it belonged to is over.
  api.SetCallCleared("IVR", 0);
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(reader.Count("logged out"), 0U);
  EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), 2U);
}

// The state of the text panel belongs to the thread running Launch: a
// command run from another thread meanwhile ends the program, in every
// build, rather than race it.
TEST(PanelModelTextGuiDeathTest, ACommandOffTheGuiThreadEndsTheProgram)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TextUIApi api;
        PipedTextGui gui(api);
        gui.Answer("help", "commands:");
        static_cast<CSoftPanelUI*>(api.GetPanelUI())->HandleCommand("keys");
      },
      "text panel: HandleCommand ran off the GUI thread");
}

// The requests of the matrix, device and account commands, recorded.
class AccountTextUIApi : public TextUIApi {
 public:
  using TextUIApi::TextUIApi;
  PString OnLogin2Quintar(int retry) override { return Note("OnLogin2Quintar(" + std::to_string(retry) + ")", ""); }
  void OnLogoffQuintar(PString const& token) override
  {
    Note("OnLogoffQuintar(" + std::string(token) + ")", "");
    // A call whose end the core forgets at once and never reports.
    if (forgetMatrixCallAtLogOff.load())
      HoldMatrixCall("QNT");
  }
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
  std::atomic<bool> forgetMatrixCallAtLogOff{false};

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
    ASSERT_TRUE(reader.WaitForLine("key 7 'ifb' idle, permission listen only (1), IFB"));

    Send(in[1], "keys\n");
    ASSERT_TRUE(reader.WaitForLine("keys: 2"));
    ASSERT_TRUE(reader.WaitForLine("  7 'ifb' idle, permission listen only (1), IFB"));
    ASSERT_TRUE(reader.WaitForLine("  100 'news' idle, permission talk only (3)"));
    Send(in[1], "mlogin\n");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in requested"));
    // Keys go to the matrix call only: refused until its log-in is accepted.
    Send(in[1], "mkey 12 1 1\n");
    ASSERT_TRUE(reader.WaitForLine("not logged in to the matrix: type 'mlogin' first"));
    api.AcceptMatrixLogIn("2");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
    Send(in[1], "mkey 12 1 1\n");
    ASSERT_TRUE(reader.WaitForLine("matrix key 12 region 1 value 1 sent"));
    for (const char* bad : {"mkey\n", "mkey 1 2\n", "mkey 1 2 x\n", "mkey 256 0 0\n"}) {
      Send(in[1], bad);
      ASSERT_TRUE(reader.WaitForLine("usage: mkey <key> <region> <value>   (each 0..255)")) << bad;
    }
    Send(in[1], "mlogout\n");
    ASSERT_TRUE(reader.WaitForLine("matrix log-out requested"));
    api.EndMatrixCall();
    ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
    Send(in[1], "mkey 12 1 1\n");
    ASSERT_TRUE(reader.WaitForLine("not logged in to the matrix: type 'mlogin' first"));
    Send(in[1], "mlogout\n");
    ASSERT_TRUE(reader.WaitForLine("not logged in to the matrix"));
    Send(in[1], "devices\n");
    ASSERT_TRUE(reader.WaitForLine("playback devices: 2"));
    ASSERT_TRUE(reader.WaitForLine("    Speakers"));
    ASSERT_TRUE(reader.WaitForLine("  * NullAudio"));
    ASSERT_TRUE(reader.WaitForLine("capture devices: 1"));
    ASSERT_TRUE(reader.WaitForLine("  * NullAudio"));
    Send(in[1], "help\n");
    ASSERT_TRUE(reader.WaitForLine("  devices                                  list the sound devices (* in use)"));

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

// The matrix call lives on the server session: every end of the session
// (a log-out, the server call ended by the far end, a log-in time-out)
// ends a matrix call that is up first, and the session's end follows that
// call's end; a log-in waits meanwhile.
TEST(PanelModelTextGui, EveryEndOfTheSessionEndsTheMatrixCallFirst)
{
  const struct {
    const char* name;
    std::function<void(PipedTextGui&, TextUIApi&)> end;
    const char* told;
  } cases[] = {
      {"log-out", [](PipedTextGui& g, TextUIApi&) { g.Type("logout"); }, "logged out"},
      {"far end", [](PipedTextGui&, TextUIApi& a) { a.SetCallCleared("IVR", 0); },
       "logged out: the call to the server ended"},
      {"loading time-out",
       [](PipedTextGui&, TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(10), 1, "Login timeout"); },
       "logged out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountTextUIApi api;
    // The end of the input waits for the last log-in's result, which no one reports here.
    api.quitWait = milliseconds(200);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.LogIn());
    api.AcceptMatrixLogIn("2");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
    c.end(gui, api);
    ASSERT_TRUE(reader.WaitForLine("matrix log-out requested: the matrix call ends with the server session"));
    ASSERT_TRUE(gui.Answer("login ann s3cret", "a log-out is under way; log in again once 'logged out' is shown"));
    EXPECT_TRUE(api.RequestsNamed("OnLogoffIVR").empty());
    api.EndMatrixCall();
    ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
    if (std::string(c.name) != "far end") {
      ASSERT_TRUE(api.WaitForLogOff());
      api.SetCallCleared("IVR", 0);
    }
    ASSERT_TRUE(reader.WaitForLine(c.told));
    ASSERT_TRUE(gui.Answer("mlogout", "not logged in to the matrix"));
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.Notes(), (std::vector<std::string>{"OnLogoffQuintar()"}));
    EXPECT_EQ(api.RequestsNamed("OnLogoffIVR").size(), std::string(c.name) == "far end" ? 0U : 1U);
  }
}

namespace {

// One step of a matrix sequence: lines typed at once (one write), then what
// the scripted core does, then the lines awaited in order.
using MatrixStep = GuiStep<AccountTextUIApi>;

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start)
{
  return size_t(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

}  // namespace

// A matrix log-in whose result never comes (the core sends no log-in for
// credentials it will not use, and says nothing) ends at its bound with a
// line saying so: "mlogin" then asks again, and "mlogout" is not held off.
TEST(PanelModelTextGui, AMatrixLogInWhoseResultNeverComesEndsAtItsBound)
{
  AccountTextUIApi api;
  api.matrixResultWait = milliseconds(200);
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.LogIn());
  ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
  ASSERT_TRUE(
      reader.WaitForLine("the matrix log-in got no result within 200 ms; the panel waits no more (the core "
                         "sends no log-in without usable matrix credentials from the server)"));
  ASSERT_TRUE(gui.Answer("mlogout", "not logged in to the matrix"));
  ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
  api.AcceptMatrixLogIn("2");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  const std::vector<std::string> notes = api.Notes();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "OnLogin2Quintar(0)"), 2);
  ASSERT_TRUE(gui.EndInput());
}

// The end of the server session ends the wait for a matrix log-in's result
// (a log-in the core never sent, for credentials it will not use, gets
// none): in the next session "mlogin" is taken at once, not refused as under
// way until the old bound, and "mlogout" points at no result to come. The
// core's matrix log-off is not asked for: it holds no matrix call.
TEST(PanelModelTextGui, TheEndOfTheSessionEndsTheWaitForAMatrixLogInsResult)
{
  const struct {
    const char* name;
    std::function<void(PipedTextGui&, TextUIApi&)> end;
    std::vector<std::string> told;
  } cases[] = {
      {"log-out",
       [](PipedTextGui& g, TextUIApi& a) {
         g.Type("logout");
         ASSERT_TRUE(a.WaitForLogOff());
         a.SetCallCleared("IVR", 0);
       },
       {"log-out requested", "the matrix log-in's result is no longer awaited: the server session ends", "logged out"}},
      {"far end",
       [](PipedTextGui&, TextUIApi& a) { a.SetCallCleared("IVR", 0); },
       {"the matrix log-in's result is no longer awaited: the server session ends",
        "logged out: the call to the server ended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountTextUIApi api;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.LogIn());
    ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
    c.end(gui, api);
    for (const std::string& line : c.told)
      ASSERT_TRUE(reader.WaitForLine(line)) << line;
    ASSERT_TRUE(gui.Answer("mlogout", "not logged in to the matrix"));
    ASSERT_TRUE(gui.LogIn());
    ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
    api.AcceptMatrixLogIn("2");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
    ASSERT_TRUE(gui.Answer("mkey 1 1 1", "matrix key 1 region 1 value 1 sent"));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.Notes(),
              (std::vector<std::string>{"OnLogin2Quintar(0)", "OnLogin2Quintar(0)", "OnKeyStatusChanged(QNT,1,1,1)"}));
    EXPECT_EQ(reader.Count("a matrix log-in is already under way; wait for its result"), 0U);
  }
}

// Matrix log-ins and log-outs racing each other and the late, tokenless
// report of a matrix call's end: each sequence ends with the screen and the
// core agreeing on the matrix call. A key is lit or refused accordingly, and
// "mlogout" ends a call that is up; each log-out is asked for once, and the
// session's end is told once.
TEST(PanelModelTextGui, MatrixLogInsAndLogOutsInAnyOrderLeaveTheScreenAndTheCoreAgreeing)
{
  const auto accept = [](const char* token) {
    return MatrixStep{
        "", [token](AccountTextUIApi& a) { a.AcceptMatrixLogIn(token); }, {"matrix log-in accepted (153)"}};
  };
  const auto forget = [](AccountTextUIApi& a) { a.HoldMatrixCall("QNT"); };
  const auto reportEnd = [](AccountTextUIApi& a) { a.SetCallCleared("QNT", 0); };
  const auto endMatrix = [](AccountTextUIApi& a) { a.EndMatrixCall(); };
  const std::string sessionEnds = "matrix log-out requested: the matrix call ends with the server session";
  const struct {
    const char* name;
    int endWaitMs;
    bool forgetAtLogOff;
    std::vector<MatrixStep> steps;
    bool matrixUp;  // at the end, on the screen and in the core
    bool session;  // the server session is open at the end
    size_t matrixLogOffs;  // before the last check's
    size_t serverLogOffs;
  } cases[] = {
      {"mlogout and mlogin at once",
       10000,
       false,
       {accept("2"),
        {"mlogout\nmlogin",
         nullptr,
         {"matrix log-out requested",
          "a matrix log-out is under way; type 'mlogin' again once 'matrix call ended' is shown"}},
        {"mkey 2 1 1", nullptr, {"a matrix log-out is under way"}},
        {"mlogout", nullptr, {"a matrix log-out is already under way"}},
        {"", endMatrix, {"matrix call ended"}},
        {"mlogin", nullptr, {"matrix log-in requested"}},
        accept("3")},
       true,
       true,
       1,
       0},
      {"mlogin and mlogout at once",
       10000,
       false,
       {{"mlogin\nmlogout",
         nullptr,
         {"matrix log-in requested",
          "a matrix log-in is under way; type 'mlogout' once 'matrix log-in accepted (153)' is shown"}},
        accept("2")},
       true,
       true,
       0,
       0},
      {"mlogin twice",
       10000,
       false,
       {{"mlogin\nmlogin",
         nullptr,
         {"matrix log-in requested", "a matrix log-in is already under way; wait for its result"}},
        accept("2")},
       true,
       true,
       0,
       0},
      {"the server goes away after the core forgot the matrix call, before its end is reported",
       10000,
       false,
       {accept("2"),
        {"", forget, {}},
        {"", [](AccountTextUIApi& a) { a.SetCallCleared("IVR", 0); }, {}},
        {"", reportEnd, {"matrix call ended", "logged out: the call to the server ended"}}},
       false,
       false,
       0,
       0},
      {"mlogout, then logout",
       10000,
       false,
       {accept("2"),
        {"mlogout", nullptr, {"matrix log-out requested"}},
        {"logout", nullptr, {"log-out requested"}},
        {"", endMatrix, {"matrix call ended"}},
        {"",
         [](AccountTextUIApi& a) {
           ASSERT_TRUE(a.WaitForLogOff());
           a.SetCallCleared("IVR", 0);
         },
         {"logged out"}}},
       false,
       false,
       1,
       1},
      {"logout, then the far end ends the server call during the matrix call's end",
       10000,
       false,
       {accept("2"),
        {"logout", nullptr, {"log-out requested", sessionEnds}},
        {"", [](AccountTextUIApi& a) { a.SetCallCleared("IVR", 0); }, {}},
        {"", endMatrix, {"matrix call ended", "logged out"}}},
       false,
       false,
       1,
       0},
      {"the far end ends the matrix call, then mlogin before its end is reported",
       10000,
       false,
       {accept("2"),
        {"", forget, {}},
        {"mlogin", nullptr, {"matrix log-in requested"}},
        accept("12"),
        {"", reportEnd, {"an earlier matrix call has ended; matrix call '12' stays up"}}},
       true,
       true,
       0,
       0},
      {"mlogout and mlogin after the core forgot the call, before its end is reported",
       10000,
       false,
       {accept("2"),
        {"", forget, {}},
        {"mkey 2 1 1", nullptr, {"not logged in to the matrix: type 'mlogin' first"}},
        {"mlogout\nmlogin", nullptr, {"not logged in to the matrix", "matrix log-in requested"}},
        accept("3"),
        {"", reportEnd, {"an earlier matrix call has ended; matrix call '3' stays up"}}},
       true,
       true,
       0,
       0},
      {"a matrix call whose end is never reported",
       300,
       true,
       {accept("2"),
        {"mlogout", nullptr, {"matrix log-out requested", "the matrix call did not end within 300 ms; going on"}},
        {"mkey 2 1 1", nullptr, {"not logged in to the matrix: type 'mlogin' first"}},
        {"mlogin", nullptr, {"matrix log-in requested"}},
        accept("3"),
        {"", reportEnd, {"an earlier matrix call has ended; matrix call '3' stays up"}}},
       true,
       true,
       1,
       0},
      {"a matrix call that does not end",
       300,
       false,
       {accept("2"),
        {"mlogout",
         nullptr,
         {"matrix log-out requested",
          "the matrix call did not end within 300 ms; going on; the panel still holds matrix call '2' ('mlogout' "
          "ends it)"}}},
       true,
       true,
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountTextUIApi api;
    api.matrixEndWait = milliseconds(c.endWaitMs);
    api.forgetMatrixCallAtLogOff = c.forgetAtLogOff;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.LogIn());
    ASSERT_NO_FATAL_FAILURE(RunGuiSteps(gui, api, c.steps));
    const bool held = std::string(api.OnGetQntCallToken()) != "QNT";
    EXPECT_EQ(held, c.matrixUp);
    api.forgetMatrixCallAtLogOff = false;
    if (c.matrixUp) {
      ASSERT_TRUE(gui.Answer("mkey 2 1 1", "matrix key 2 region 1 value 1 sent"));
      ASSERT_TRUE(gui.Answer("mlogout", "matrix log-out requested"));
      api.EndMatrixCall();
      ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
    }
    ASSERT_TRUE(
        gui.Answer("mkey 2 1 1", c.session ? "not logged in to the matrix: type 'mlogin' first" : "not logged in"));
    ASSERT_TRUE(gui.Answer("mlogout", "not logged in to the matrix"));
    ASSERT_TRUE(gui.EndInput());
    const size_t logOffs = c.matrixLogOffs + (c.matrixUp ? 1 : 0);
    std::vector<std::string> notes = api.Notes();
    EXPECT_EQ(size_t(std::count(notes.begin(), notes.end(), "OnLogoffQuintar()")), logOffs);
    EXPECT_EQ(CountStarting(reader.Lines(), "matrix log-out requested"), logOffs);
    EXPECT_EQ(api.RequestsNamed("OnLogoffIVR").size(), c.serverLogOffs);
    EXPECT_EQ(CountStarting(reader.Lines(), "logged out"), c.session ? 0U : 1U);
  }
}

// "quit" (or the end of the input, or a close from outside such as a stop
// signal) while the end of the session waits for the matrix call's end
// finishes what waits, within its bound, and shows it before the panel
// ends: after a log-out the matrix call's end, the server log-off and its
// end, as after a log-out without "quit"; after the far end ended the
// server call, the matrix call's end and the session's end. When no end
// comes, the server log-off is asked for at the bound all the same. Once
// the panel has said it ends, reports print nothing.
TEST(PanelModelTextGui, QuitFinishesAndShowsWhatWaitsForTheMatrixCallsEnd)
{
  static constexpr const char* kClose = "AX_OnClose";
  const auto endMatrix = [](TextUIApi& a) { a.EndMatrixCall(); };
  const auto endServer = [](TextUIApi& a) {
    ASSERT_TRUE(a.WaitForLogOff());
    a.SetCallCleared("IVR", 0);
  };
  const struct {
    const char* name;
    bool logOut;  // else the far end ends the server call
    const char* quit;  // nullptr: the end of the input; kClose: AX_OnClose
    int quitWaitMs;
    std::vector<std::function<void(TextUIApi&)>> core;  // after the quit
    std::vector<std::string> lines;
    size_t serverLogOffs;
  } cases[] = {
      {"log-out, quit", true, "quit", 10000, {endMatrix, endServer}, {"matrix call ended", "logged out", "bye"}, 1},
      {"log-out, end of input",
       true,
       nullptr,
       10000,
       {endMatrix, endServer},
       {"matrix call ended", "logged out", "end of input"},
       1},
      {"log-out, a close from outside",
       true,
       kClose,
       10000,
       {endMatrix, endServer},
       {"matrix call ended", "logged out", "closed"},
       1},
      {"far end, quit",
       false,
       "quit",
       10000,
       {endMatrix},
       {"matrix call ended", "logged out: the call to the server ended", "bye"},
       0},
      {"log-out, quit, no end comes", true, "quit", 200, {}, {"bye"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountTextUIApi api;
    api.quitWait = milliseconds(c.quitWaitMs);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.LogIn());
    api.AcceptMatrixLogIn("2");
    ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
    if (c.logOut)
      gui.Type("logout");
    else
      api.SetCallCleared("IVR", 0);
    ASSERT_TRUE(reader.WaitForLine("matrix log-out requested: the matrix call ends with the server session"));
    EXPECT_TRUE(api.RequestsNamed("OnLogoffIVR").empty());
    if (c.quit == nullptr)
      gui.CloseInput();
    else if (c.quit == kClose)
      api.AX_OnClose();
    else
      gui.Type(c.quit);
    for (const auto& step : c.core) {
      ASSERT_NO_FATAL_FAILURE(step(api));
    }
    for (const std::string& line : c.lines) {
      ASSERT_TRUE(reader.WaitForLine(line)) << line;
    }
    // Asked before the panel said it ends.
    EXPECT_EQ(api.RequestsNamed("OnLogoffIVR").size(), c.serverLogOffs);
    // Reports after the end print nothing (each prints, if at all, before
    // it returns).
    const size_t shown = reader.ReadAvailable();
    api.ReceiveChatMsg("t", 5, "Bob", "late", 0x55, 0, 0);
    api.AudioDetectionNotify(true);
    api.SetCallCleared("QNT", 0);
    api.ReceiveTrunkhostProcessStatus(1);
    EXPECT_EQ(reader.ReadAvailable(), shown);
  }
}

// A matrix call that ends with no log-out asked, after the server changed
// the stored matrix settings (as its network record does on a fresh ini),
// is logged in again by itself, once per "mlogin": a call that ends with the
// same settings, or after "mlogout", is not, and a change at every call
// does not loop.
TEST(PanelModelTextGui, AMatrixCallTheServersSettingsEndedIsLoggedInAgainOnce)
{
  AccountTextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.LogIn());
  const auto logIns = [&api] {
    const std::vector<std::string> notes = api.Notes();
    return size_t(std::count(notes.begin(), notes.end(), "OnLogin2Quintar(0)"));
  };
  const auto serverChanges = [&api](const char* jitter) {
    api.SetSetting("Quintar Config", "jitter", jitter);
    api.EndMatrixCall();
  };
  const char* again = "matrix settings changed by the server: logging in to the matrix again";

  // An end without an accepted matrix log-in before it has nothing to
  // compare with.
  serverChanges("60-150");
  ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
  ASSERT_TRUE(gui.Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  EXPECT_EQ(logIns(), 0U);

  ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
  api.AcceptMatrixLogIn("2");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  serverChanges("60-200");
  ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
  ASSERT_TRUE(reader.WaitForLine(again));
  ASSERT_TRUE(reader.WaitForLine("matrix log-in requested"));
  api.AcceptMatrixLogIn("3");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  ASSERT_TRUE(gui.Answer("mkey 2 1 1", "matrix key 2 region 1 value 1 sent"));
  EXPECT_EQ(logIns(), 2U);

  // The same settings: the call ended for another reason.
  api.EndMatrixCall();
  ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
  ASSERT_TRUE(gui.Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  EXPECT_EQ(logIns(), 2U);

  // A change at every call: logged in again once.
  ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
  api.AcceptMatrixLogIn("4");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  serverChanges("60-250");
  ASSERT_TRUE(reader.WaitForLine(again));
  api.AcceptMatrixLogIn("5");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  serverChanges("60-300");
  ASSERT_TRUE(
      reader.WaitForLine("matrix settings changed by the server again: type 'mlogin' to log in to the matrix again"));
  ASSERT_TRUE(gui.Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  EXPECT_EQ(logIns(), 4U);

  // Asked to end: not logged in again, whatever changed.
  ASSERT_TRUE(gui.Answer("mlogin", "matrix log-in requested"));
  api.AcceptMatrixLogIn("6");
  ASSERT_TRUE(reader.WaitForLine("matrix log-in accepted (153)"));
  ASSERT_TRUE(gui.Answer("mlogout", "matrix log-out requested"));
  serverChanges("60-350");
  ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
  ASSERT_TRUE(gui.Answer("mkey 2 1 1", "not logged in to the matrix: type 'mlogin' first"));
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(logIns(), 5U);
  EXPECT_EQ(reader.Count(again), 2U);
}

// [Quintar Config] encryption is read as AES unless it is Disabled as it
// stands: a text that is neither (a blank, quotes, another case) is named
// before the matrix log-in, so the call the server's record then ends and
// places again in clear is explained; the two named texts, and nothing
// written, say nothing.
TEST(PanelModelTextGui, AMatrixEncryptionThatIsNeitherDisabledNorAesIsNamedAtTheMatrixLogIn)
{
  const std::string words =
      " is neither Disabled nor AES: the matrix call reads it as AES (any text but Disabled); "
      "write Disabled or AES without blanks or quotes";
  const struct {
    std::optional<std::string> written;
    bool named;
  } cases[] = {
      {std::nullopt, false},  {"Disabled", false}, {"AES", false},  {"Disabled ", true}, {" Disabled", true},
      {"\"Disabled\"", true}, {"disabled", true},  {"AES\t", true}, {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.written.value_or("(not written)") + "'");
    // A tab is shown as '?', as every control character of a text from outside.
    std::string shown = c.written.value_or("");
    std::replace(shown.begin(), shown.end(), '\t', '?');
    const std::string notice = "[Quintar Config] encryption '" + shown + "'" + words;
    EXPECT_EQ(gui::MatrixEncryptionNotice(c.written).value_or(""), c.named ? notice : "");
    AccountTextUIApi api;
    if (c.written)
      api.SetSetting("Quintar Config", "encryption", *c.written);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.LogIn());
    gui.Type("mlogin");
    if (c.named) {
      ASSERT_TRUE(reader.WaitForLine(notice));
    }
    ASSERT_TRUE(reader.WaitForLine("matrix log-in requested"));
    const auto named = std::count_if(reader.Lines().begin(), reader.Lines().end(),
                                     [](const std::string& line) { return line.rfind("[Quintar Config]", 0) == 0; });
    EXPECT_EQ(named, c.named ? 1 : 0);
    ASSERT_TRUE(gui.EndInput());
  }
}

// The trunk-host requests of the text GUI, recorded; two interfaces are
// listed, the first not valid, the second with 4 inputs and 2 outputs.
class TrunkhostTextUIApi : public TextUIApi {
 public:
  using TextUIApi::TextUIApi;
  void OnStartTrunkhost() override
  {
    Note("OnStartTrunkhost");
    started = startable.load();
  }
  void OnStopTrunkhost() override { Note("OnStopTrunkhost"); }
  void OnConnectToTrunkhost() override { Note("OnConnectToTrunkhost"); }
  void OnDisconnectFromTrunkhost() override { Note("OnDisconnectFromTrunkhost"); }
  int OnIsTrunkhostStarted() override { return started.load(); }
  FCGlobals::trunkhoststatus_t OnGetTrunkhostStatus() override
  {
    return static_cast<FCGlobals::trunkhoststatus_t>(status.load());
  }
  int OnGetInterfaceListSize() override { return interfaceCount.load(); }
  CInterfaceInfo* OnGetInterfaceInfo(uint32_t index) override
  {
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
  std::atomic<int> started{0};
  std::atomic<int> startable{1};  // whether a start starts the program
  std::atomic<int> interfaceCount{2};  // the interfaces the core has listed
  std::atomic<int> status{2};

 private:
  void Note(const std::string& line)
  {
    TsaLockGuard guard(m_notesLock);
    m_notes.push_back(line);
  }
  TsaMutex m_notesLock;
  std::vector<std::string> m_notes TSA_GUARDED_BY(m_notesLock);
};

// The trunk host commands work without a log-in (a stop with nothing
// started is refused); the channel and port commands need one, and a port
// that cannot carry the request is refused, naming what is missing, with
// nothing sent.
TEST(PanelModelTextGui, TrunkhostCommandsReachTheirRequests)
{
  TrunkhostTextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;

  ASSERT_TRUE(gui.Answer("help",
                         "  trunkhost stop                           end the trunk host this panel started; the "
                         "connection stays and serves the next start"));
  ASSERT_TRUE(gui.Answer("trunkhost stop", "trunk host not running"));
  // A program that cannot be started is told, not requested.
  api.startable = 0;
  ASSERT_TRUE(gui.Answer("trunkhost start",
                         "trunk host not started: its program ([trunkhost] path) is missing or "
                         "could not be run; the log says which"));
  api.startable = 1;
  for (const char* word : {"start", "connect", "disconnect"})
    ASSERT_TRUE(gui.Answer(std::string("trunkhost ") + word, std::string("trunk host ") + word + " requested"));
  // Started but not connected: the stop could not reach it.
  ASSERT_TRUE(gui.Answer(
      "trunkhost stop",
      "trunk host not connected: type 'trunkhost connect' first (started alone, it ends 20 s after its start)"));
  // Connected, even before the first poll has told a status.
  ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));
  ASSERT_TRUE(gui.Answer("trunkhost stop", "trunk host stop requested"));
  ASSERT_TRUE(gui.Answer("interfaces", "interfaces: 2"));
  ASSERT_TRUE(reader.WaitForLine("  0 (not valid) '' '' inputs=0 outputs=0"));
  ASSERT_TRUE(reader.WaitForLine("  1 'FILE' 'files' inputs=4 outputs=2"));
  for (const char* line : {"channels", "connectport 1 1 0", "disconnectport 1 1 0"})
    ASSERT_TRUE(gui.Answer(line, "not logged in")) << line;

  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  ASSERT_TRUE(gui.Answer("channels", "not logged in yet: the log-in is under way"));
  api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("authenticated 'ann' user 4660"));
  ASSERT_TRUE(gui.Answer("channels", "channel lists requested"));
  // Input port 0 and output port 1 carry channel 300.
  api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
  api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 2, 1, 0, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("output (2) port 1 uses channel 300 'Line 1'"));
  // The trunk host was stopped: port requests wait for a new one's answer.
  ASSERT_TRUE(gui.Answer("connectport 1 2 1", kStoppedRefusal));
  ASSERT_TRUE(gui.Answer("trunkhost start", "trunk host start requested"));
  api.ReceiveTrunkhostStatus(static_cast<FCGlobals::trunkhoststatus_t>(0), 2, 0);
  ASSERT_TRUE(reader.WaitForLine("trunk host status not ready (0)"));
  ASSERT_TRUE(gui.Answer("connectport 1 2 1", "connect of output (2) port 1 on interface 1 requested"));
  // Until the trunk host reports on it, the connect is under way.
  ASSERT_TRUE(gui.Answer("connectport 1 2 1",
                         "refused: output (2) port 1 is being connected already (type "
                         "'disconnectport' to withdraw the connect)"));
  ASSERT_TRUE(gui.Answer("disconnectport 1 2 1", "disconnect of output (2) port 1 on interface 1 requested"));

  const struct {
    const char* line;
    const char* answer;
  } refused[] = {
      {"connectport 5 1 0", "refused: no interface 5 (the trunk host lists 2: type 'interfaces')"},
      {"connectport 0 1 0", "refused: interface 0 is not valid"},
      {"connectport 1 1 7", "refused: interface 1 has 4 input ports, no input port 7"},
      {"connectport 1 2 2", "refused: interface 1 has 2 output ports, no output port 2"},
      {"connectport 1 2 256", "refused: interface 1 has 2 output ports, no output port 256"},
      {"connectport 1 1 1",
       "refused: input port 1 of interface 1 carries no channel (type 'channels' for the configured ports)"},
      {"disconnectport 1 2 0",
       "refused: output port 0 of interface 1 carries no channel (type 'channels' for the configured ports)"},
      // Bad arguments print the usage.
      {"trunkhost", "usage: trunkhost start|connect|disconnect|stop"},
      {"trunkhost restart", "usage: trunkhost start|connect|disconnect|stop"},
      {"connectport", "usage: connectport <interface> <direction 1|2> <port>"},
      {"connectport 1 2", "usage: connectport <interface> <direction 1|2> <port>"},
      {"connectport 1 3 0", "usage: connectport <interface> <direction 1|2> <port>"},
      {"connectport -1 1 0", "usage: connectport <interface> <direction 1|2> <port>"},
      {"disconnectport 1 1 x", "usage: disconnectport <interface> <direction 1|2> <port>"},
      {"disconnectport 1 0 99999999999", "usage: disconnectport <interface> <direction 1|2> <port>"},
  };
  for (const auto& c : refused)
    ASSERT_TRUE(gui.Answer(c.line, c.answer)) << c.line;

  // The poll reports the status every two seconds: only changes are printed;
  // so is the process's state.
  const auto ready = static_cast<FCGlobals::trunkhoststatus_t>(1);
  const auto notReady = static_cast<FCGlobals::trunkhoststatus_t>(0);
  for (const auto status : {ready, ready, notReady, notReady, notReady, ready})
    api.ReceiveTrunkhostStatus(status, 2, 0);
  api.ReceiveTrunkhostProcessStatus(1);
  ASSERT_TRUE(reader.WaitForLine("trunk host process running"));
  // While the process it started runs, the panel starts nothing.
  ASSERT_TRUE(gui.Answer("trunkhost start", "trunk host process running (started by this panel)"));
  for (int status : {1, 0, 0})
    api.ReceiveTrunkhostProcessStatus(status);
  ASSERT_TRUE(reader.WaitForLine("trunk host process stopped"));
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(reader.Count("trunk host status ready (1)"), 2u);
  EXPECT_EQ(reader.Count("trunk host status not ready (0)"), 2u);
  EXPECT_EQ(reader.Count("trunk host process running"), 1u);
  EXPECT_EQ(api.Notes(),
            (std::vector<std::string>{"OnStartTrunkhost", "OnStartTrunkhost", "OnConnectToTrunkhost",
                                      "OnDisconnectFromTrunkhost", "OnConnectToTrunkhost", "OnStopTrunkhost",
                                      "OnGetAvailableChannels(IVR)", "OnGetChannelConfigurations(IVR)",
                                      "OnStartTrunkhost", "OnConnectPort(1,1,2,1)", "OnConnectPort(0,1,2,1)"}));
}

// The trunk host as the core shows it to the text panel: a port request is
// answered at once with "connecting" or "disconnecting" (or "not connected"
// when refuse is set), as the core's ConnectPort answers; the test pushes
// the rest.
class PortTextUIApi : public TrunkhostTextUIApi {
 public:
  using TrunkhostTextUIApi::TrunkhostTextUIApi;
  void OnConnectPort(int connect, int interfaceIndex, int direction, int port) override
  {
    TrunkhostTextUIApi::OnConnectPort(connect, interfaceIndex, direction, port);
    SetPortStatus(direction, port,
                  refuse.load() ? PORT_STATUS_NOT_CONNECTED
                      : connect ? PORT_STATUS_CONNECTING
                                : PORT_STATUS_DISCONNECTING,
                  300);
  }
  void Status(int status) { ReceiveTrunkhostStatus(static_cast<FCGlobals::trunkhoststatus_t>(status), 2, 0); }
  void Port(int direction, ICPort_Status status) { SetPortStatus(direction, 0, status, 300); }
  std::atomic<bool> refuse{false};
};

// Port commands in sequences a person types: with the trunk host stopped,
// disconnected or not answering they are refused with the reason and
// nothing reaches the core, until the trunk host answers again (a trunk
// host started after the stop that never answers holds nothing else up); a
// connect the trunk host did not carry out says so; the end of the trunk
// host or of the server session names the port connections it ended, once,
// each as it was (connected, a connect or a disconnect under way), and a
// late report of the ended trunk host's poll shows nothing. After
// each, the next natural command works.
TEST(PanelModelTextGui, PortCommandsWaitForATrunkhostThatTakesThem)
{
  using Api = PortTextUIApi;
  const std::string inConnecting = "input (1) port 0: connecting (2), channel 300";
  const std::string inConnected = "input (1) port 0: connected (1), channel 300";
  const std::string inNotConnected = "input (1) port 0: not connected (0), channel 300";
  const std::string outConnecting = "output (2) port 0: connecting (2), channel 300";
  const std::string outConnected = "output (2) port 0: connected (1), channel 300";
  const std::string outNotConnected = "output (2) port 0: not connected (0), channel 300";
  const std::string inRequested = "connect of input (1) port 0 on interface 1 requested";
  const std::string outRequested = "connect of output (2) port 0 on interface 1 requested";
  const std::string outFailed = "connect of output (2) port 0 failed: the trunk host did not carry it out";
  const std::string notAnswering = "refused: trunk host status not answering (4), the request would not reach it";
  // One step: a line typed or a push made, then the lines awaited in order.
  struct Step {
    std::string type;
    std::function<void(Api&)> push;
    std::vector<std::string> lines;
  };
  auto typed = [](std::string line, std::vector<std::string> lines) { return Step{std::move(line), {}, lines}; };
  auto pushed = [](std::function<void(Api&)> push, std::vector<std::string> lines) {
    return Step{"", std::move(push), lines};
  };
  const Step connectInput = typed("connectport 1 1 0", {inConnecting, inRequested});
  const Step inputConnected = pushed([](Api& a) { a.Port(1, PORT_STATUS_CONNECTED); }, {inConnected});
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> connects;  // what reached the core
    size_t failures;
    size_t outConnecting;  // how often output port 0 is shown connecting
  } sequences[] = {
      {"stop, then connectport",
       {connectInput, inputConnected, typed("trunkhost stop", {"trunk host stop requested"}),
        typed("connectport 1 2 0", {kStoppedRefusal}),
        pushed([](Api& a) { a.ReceiveTrunkhostProcessStatus(0); },
               {"trunk host process stopped", "the trunk host's end ended 1 port connection: input (1) port 0"}),
        // The core's later report of that end shows nothing new, nor does a
        // late report of the ended trunk host's last poll.
        pushed([](Api& a) { a.Port(1, PORT_STATUS_NOT_CONNECTED); }, {}),
        pushed([](Api& a) { a.Port(2, PORT_STATUS_CONNECTING); }, {}),
        pushed([](Api& a) { a.Status(4); }, {"trunk host status not answering (4)"}),
        typed("connectport 1 2 0", {kStoppedRefusal}), typed("disconnectport 1 1 0", {kStoppedRefusal}),
        typed("trunkhost start", {"trunk host start requested"}), typed("connectport 1 2 0", {kNotAnsweredRefusal}),
        pushed([](Api& a) { a.Status(1); }, {"trunk host status ready (1)"}),
        typed("connectport 1 2 0", {outConnecting, outRequested})},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(1,1,2,0)"},
       0,
       1},
      {"a trunk host started after the stop that never answers",
       {connectInput, inputConnected, typed("trunkhost stop", {"trunk host stop requested"}),
        pushed([](Api& a) { a.ReceiveTrunkhostProcessStatus(0); },
               {"trunk host process stopped", "the trunk host's end ended 1 port connection: input (1) port 0"}),
        typed("trunkhost start", {"trunk host start requested"}),
        pushed([](Api& a) { a.Status(4); }, {"trunk host status not answering (4)"}),
        typed("connectport 1 2 0", {kNotAnsweredRefusal}), pushed([](Api& a) { a.Status(4); }, {}),
        typed("disconnectport 1 1 0", {kNotAnsweredRefusal}),
        // Nothing else waits for its answer: a stop is taken at once.
        typed("trunkhost stop", {"trunk host stop requested"}), typed("connectport 1 2 0", {kStoppedRefusal})},
       {"OnConnectPort(1,1,1,0)"},
       0,
       0},
      {"disconnect, then disconnectport",
       {connectInput, inputConnected, typed("trunkhost disconnect", {"trunk host disconnect requested"}),
        pushed([](Api& a) { a.Status(2); }, {"trunk host status disconnected (2)"}),
        typed("disconnectport 1 1 0", {"refused: no trunk host connection (type 'trunkhost connect')"}),
        typed("connectport 1 2 0", {"refused: no trunk host connection (type 'trunkhost connect')"}),
        // Connected again, before its first status.
        typed("trunkhost connect", {"trunk host connect requested"}),
        typed("disconnectport 1 1 0",
              {"input (1) port 0: disconnecting (3), channel 300",
               "disconnect of input (1) port 0 on interface 1 "
               "requested"}),
        pushed([](Api& a) { a.Port(1, PORT_STATUS_NOT_CONNECTED); }, {inNotConnected})},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(0,1,1,0)"},
       0,
       0},
      {"not answering, then not ready",
       {pushed([](Api& a) { a.Status(4); }, {"trunk host status not answering (4)"}),
        typed("connectport 1 1 0", {notAnswering}), typed("disconnectport 1 1 0", {notAnswering}),
        pushed([](Api& a) { a.Status(0); }, {"trunk host status not ready (0)"}), connectInput},
       {"OnConnectPort(1,1,1,0)"},
       0,
       0},
      {"log-out with ports connected",
       {connectInput, inputConnected, typed("connectport 1 2 0", {outConnecting, outRequested}),
        pushed([](Api& a) { a.Port(2, PORT_STATUS_CONNECTED); }, {outConnected}),
        typed("logout",
              {"log-out requested", "the log-out ends 2 port connections: input (1) port 0, output (2) port 0"}),
        pushed([](Api& a) { a.SetCallCleared("IVR", 0); }, {"logged out"}),
        typed("connectport 1 1 0", {"not logged in"}), typed("login ann s3cret", {"log-in requested for ann"}),
        pushed(
            [](Api& a) {
              a.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
              a.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
            },
            {"authenticated 'ann' user 4660", "input (1) port 0 uses channel 300 'Line 1'"}),
        connectInput, inputConnected},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(1,1,2,0)", "OnConnectPort(1,1,1,0)"},
       0,
       1},
      // The ends name each port as it was: a connect under way never
      // connected.
      {"stop with one port connected and one connecting",
       {connectInput, inputConnected, typed("connectport 1 2 0", {outConnecting, outRequested}),
        typed("trunkhost stop", {"trunk host stop requested"}),
        pushed([](Api& a) { a.ReceiveTrunkhostProcessStatus(0); },
               {"trunk host process stopped",
                "the trunk host's end ended 1 port connection: input (1) port 0; 1 port connect under way: output (2) "
                "port 0"})},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(1,1,2,0)"},
       0,
       1},
      {"stop with two ports connecting",
       {connectInput, typed("connectport 1 2 0", {outConnecting, outRequested}),
        typed("trunkhost stop", {"trunk host stop requested"}),
        pushed([](Api& a) { a.ReceiveTrunkhostProcessStatus(0); },
               {"trunk host process stopped",
                "the trunk host's end ended 2 port connects under way: input (1) port 0, output (2) port 0"})},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(1,1,2,0)"},
       0,
       1},
      {"log-out with one port disconnecting and one connecting",
       {connectInput, inputConnected,
        typed("disconnectport 1 1 0",
              {"input (1) port 0: disconnecting (3), channel 300",
               "disconnect of input (1) port 0 on interface 1 requested"}),
        typed("connectport 1 2 0", {outConnecting, outRequested}),
        typed("logout",
              {"log-out requested",
               "the log-out ends 1 port connect under way: output (2) port 0; 1 port disconnect under way: input (1) "
               "port 0"}),
        pushed([](Api& a) { a.SetCallCleared("IVR", 0); }, {"logged out"})},
       {"OnConnectPort(1,1,1,0)", "OnConnectPort(0,1,1,0)", "OnConnectPort(1,1,2,0)"},
       0,
       1},
      {"a connect the trunk host did not carry out",
       {typed("connectport 1 2 0", {outConnecting, outRequested}),
        pushed([](Api& a) { a.Port(2, PORT_STATUS_NOT_CONNECTED); }, {outNotConnected, outFailed}),
        // Refused by the core at once: said once, and not "requested".
        pushed([](Api& a) { a.refuse = true; }, {}), typed("connectport 1 2 0", {outFailed}),
        pushed([](Api& a) { a.refuse = false; }, {}),
        // Withdrawn before it was carried out: no failure.
        typed("connectport 1 2 0", {outConnecting, outRequested}),
        typed("disconnectport 1 2 0",
              {"output (2) port 0: disconnecting (3), channel 300",
               "disconnect of output (2) port 0 on interface 1 "
               "requested"}),
        pushed([](Api& a) { a.Port(2, PORT_STATUS_NOT_CONNECTED); }, {outNotConnected}),
        typed("connectport 1 2 0", {outConnecting, outRequested}),
        pushed([](Api& a) { a.Port(2, PORT_STATUS_CONNECTED); }, {outConnected}),
        // Ended later: it was carried out, so no failure either.
        pushed([](Api& a) { a.Port(2, PORT_STATUS_NOT_CONNECTED); }, {outNotConnected})},
       {"OnConnectPort(1,1,2,0)", "OnConnectPort(1,1,2,0)", "OnConnectPort(1,1,2,0)", "OnConnectPort(0,1,2,0)",
        "OnConnectPort(1,1,2,0)"},
       2,
       3},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    Api api;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("trunkhost start", "trunk host start requested"));
    ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));
    api.Status(1);
    ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
    ASSERT_TRUE(gui.LogIn());
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 2, 0, 0, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("output (2) port 0 uses channel 300 'Line 1'"));
    for (const Step& step : sequence.steps) {
      if (!step.type.empty())
        gui.Type(step.type);
      if (step.push)
        step.push(api);
      for (const std::string& line : step.lines)
        ASSERT_TRUE(reader.WaitForLine(line)) << "after '" << step.type << "': " << line;
    }
    ASSERT_TRUE(gui.EndInput());
    std::vector<std::string> connects;
    for (const std::string& note : api.Notes())
      if (note.rfind("OnConnectPort", 0) == 0)
        connects.push_back(note);
    EXPECT_EQ(connects, sequence.connects);
    EXPECT_EQ(reader.Count(outFailed), sequence.failures);
    EXPECT_EQ(reader.Count(inNotConnected), std::string(sequence.name).rfind("disconnect,", 0) == 0 ? 1U : 0U);
    // Each connect of output port 0 asked for is shown once; no other.
    EXPECT_EQ(reader.Count(outConnecting), sequence.outConnecting);
    for (const char* ended : {"the log-out ends", "the trunk host's end ended"})
      EXPECT_LE(std::count_if(reader.Lines().begin(), reader.Lines().end(),
                              [&](const std::string& l) { return l.rfind(ended, 0) == 0; }),
                1);
  }
}

// "connectport" typed after the trunk host's "ready" status and before the
// interfaces it announced have come (the core asks for each on that
// status) is refused saying so, not sent back to "trunkhost connect"; so
// is one typed before the trunk host's first answer. Once they are listed,
// the port is connected. With none announced, the list is empty.
TEST(PanelModelTextGui, APortOfAnInterfaceAskedForButNotListedYetIsRefusedSayingSo)
{
  const std::string notYet =
      "refused: the trunk host's interface list has been asked for and has not come yet (wait for its 'interface' "
      "lines)";
  PortTextUIApi api;
  api.interfaceCount = 0;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));
  ASSERT_TRUE(gui.LogIn());
  api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
  ASSERT_TRUE(reader.WaitForLine("input (1) port 0 uses channel 300 'Line 1'"));
  // Typed with the connect, before any answer.
  ASSERT_TRUE(gui.Answer("connectport 1 1 0",
                         "refused: the trunk host has not answered since 'trunkhost connect'; its interface list is "
                         "asked for once it is ready (wait for 'trunk host status ready (1)')"));
  api.ReceiveTrunkhostStatus(static_cast<FCGlobals::trunkhoststatus_t>(1), 0, 0);
  ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
  ASSERT_TRUE(gui.Answer("connectport 1 1 0", "refused: the trunk host lists no interface (type 'interfaces')"));
  // Two announced: the core asks for both; a "not ready" status may come
  // between their lines.
  api.Status(1);
  ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
  ASSERT_TRUE(gui.Answer("connectport 1 1 0", notYet));
  api.interfaceCount = 1;
  api.Status(0);
  ASSERT_TRUE(reader.WaitForLine("trunk host status not ready (0)"));
  ASSERT_TRUE(gui.Answer("connectport 1 1 0", notYet));
  ASSERT_TRUE(gui.Answer("connectport 0 1 0", "refused: interface 0 is not valid"));
  api.interfaceCount = 2;
  ASSERT_TRUE(gui.Answer("connectport 1 1 0", "connect of input (1) port 0 on interface 1 requested"));
  ASSERT_TRUE(gui.EndInput());
  std::vector<std::string> connects;
  for (const std::string& note : api.Notes())
    if (note.rfind("OnConnectPort", 0) == 0)
      connects.push_back(note);
  EXPECT_EQ(connects, std::vector<std::string>{"OnConnectPort(1,1,1,0)"});
}

// The trunk host's process as the core shows it: a start reports the
// process running, a stop clears the started flag at once while the
// process runs on until the test reports its end.
class StoppingTrunkhostTextUIApi : public PortTextUIApi {
 public:
  using PortTextUIApi::PortTextUIApi;
  void OnStartTrunkhost() override
  {
    PortTextUIApi::OnStartTrunkhost();
    ReceiveTrunkhostProcessStatus(started.load());
  }
  void OnStopTrunkhost() override
  {
    PortTextUIApi::OnStopTrunkhost();
    started = 0;
  }
};

// "trunkhost start" and "trunkhost connect", up to the trunk host's first
// answer: ready, port requests taken. What the start reports is shown after
// the start's own line.
bool StartAndConnectTrunkhost(PipedTextGui& gui, StoppingTrunkhostTextUIApi& api)
{
  if (!gui.Answer("trunkhost start", "trunk host start requested") ||
      !gui.reader->WaitForLine("trunk host process running") ||
      !gui.Answer("trunkhost connect", "trunk host connect requested"))
    return false;
  api.Status(1);
  return gui.reader->WaitForLine("trunk host status ready (1)");
}

// "quit" (or the end of the input) while a start waits for the stopping
// trunk host's end withdraws the start and says so: no trunk host is
// started again on the way out.
TEST(PanelModelTextGui, AStartWaitingAtTheEndIsWithdrawnAndTold)
{
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "the end of the input");
    StoppingTrunkhostTextUIApi api;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(StartAndConnectTrunkhost(gui, api));
    gui.Type("trunkhost stop\ntrunkhost start");
    ASSERT_TRUE(reader.WaitForLine("the trunk host is stopping: the start waits for its end (at most 10 s)"));
    if (quit)
      gui.Type("quit");
    else
      gui.CloseInput();
    ASSERT_TRUE(
        reader.WaitForLine("the start that waited for the stopping trunk host's end is withdrawn: the panel ends"));
    ASSERT_TRUE(reader.WaitForLine(quit ? "bye" : "end of input"));
    const std::vector<std::string> notes = api.Notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "OnStartTrunkhost"), 1);
  }
}

// "trunkhost start" typed while this panel's stop is under way waits for
// the stopping process's end, then starts: the screen shows the stop's end,
// the port connections it ended and the new process, as after a stop, a
// wait and a start. A stopping process that never reports its end is ended
// by force once the wait has run out, which the screen says with the port
// connections it ended, before the new start. A stop typed while the start
// waits withdraws it, and the trunk host stays stopped; a stop typed during
// the stop says it is under way. A port the old process reports as never
// connected shows nothing, and a new trunk host takes port requests.
TEST(PanelModelTextGui, AStartDuringTheStopWaitsForTheStoppedProcess)
{
  using Api = StoppingTrunkhostTextUIApi;
  const std::string portEnded = "input (1) port 0";
  const std::string waits = "the trunk host is stopping: the start waits for its end (at most ";
  const std::string withdrawn =
      "the start that waited for the stopping trunk host's end is withdrawn; the stop goes on";
  const std::string underWay = "a trunk host stop is under way: its process has not ended yet";
  const struct {
    const char* name;
    int waitMs;
    const char* typed;  // pasted at once, after a port was connected
    int endAfterMs;  // when the stopped process reports its end; -1: never
    std::vector<std::string> lines;  // in order, after the typed lines
    bool startsAgain;
  } cases[] = {
      // Its end comes a quarter of the wait after the start was typed: the
      // start's deadline holds it back until then, and no forced end comes.
      {"the stopped process ends within the wait",
       2000,
       "trunkhost stop\ntrunkhost start",
       500,
       {"trunk host stop requested", waits + "2 s)", "trunk host process stopped",
        "the trunk host's end ended 1 port connection: " + portEnded, "trunk host start requested",
        "trunk host process running"},
       true},
      {"the stopped process never reports its end",
       200,
       "trunkhost stop\ntrunkhost stop\ntrunkhost start",
       -1,
       {"trunk host stop requested", underWay, waits + "200 ms)",
        "the stopping trunk host did not end within 200 ms: the start ends it by force",
        "the trunk host's forced end ended 1 port connection: " + portEnded, "trunk host start requested",
        "trunk host process running"},
       true},
      {"stop, start, stop: the last one typed wins",
       10000,
       "trunkhost stop\ntrunkhost start\ntrunkhost stop\ntrunkhost stop",
       0,
       {"trunk host stop requested", waits + "10 s)", withdrawn, underWay, "trunk host process stopped",
        "the trunk host's end ended 1 port connection: " + portEnded},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    api.trunkhostStopWait = milliseconds(c.waitMs);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(StartAndConnectTrunkhost(gui, api));
    ASSERT_TRUE(gui.LogIn());
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 2, 0, 0, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("output (2) port 0 uses channel 300 'Line 1'"));
    ASSERT_TRUE(gui.Answer("connectport 1 1 0", "connect of input (1) port 0 on interface 1 requested"));
    api.Port(1, PORT_STATUS_CONNECTED);
    ASSERT_TRUE(reader.WaitForLine("input (1) port 0: connected (1), channel 300"));

    const size_t before = reader.ReadAvailable();
    gui.Type(c.typed);
    const size_t typedLines = size_t(std::count(c.typed, c.typed + strlen(c.typed), '\n')) + 1;
    // The typed lines are answered before the end is reported.
    ASSERT_TRUE(reader.WaitForLine(c.lines[typedLines - 1]));
    if (c.endAfterMs > 0)
      std::this_thread::sleep_for(milliseconds(c.endAfterMs));
    if (c.endAfterMs >= 0)
      api.ReceiveTrunkhostProcessStatus(0);
    for (const std::string& line : c.lines)
      ASSERT_TRUE(reader.Count(line) > 0 || reader.WaitForLine(line)) << line;
    // In the order listed, with nothing of the trunk host's between them.
    ASSERT_TRUE(gui.Answer("trunkhost", "usage: trunkhost start|connect|disconnect|stop"));
    std::vector<std::string> shown;
    for (size_t i = before; i < reader.Lines().size(); ++i)
      if (std::find(c.lines.begin(), c.lines.end(), reader.Lines()[i]) != c.lines.end())
        shown.push_back(reader.Lines()[i]);
    EXPECT_EQ(shown, c.lines);
    if (c.startsAgain) {
      // The old process's last reports: its ports, one of them never
      // connected; then the new one answers and takes port requests.
      api.Port(1, PORT_STATUS_NOT_CONNECTED);
      api.Port(2, PORT_STATUS_NOT_CONNECTED);
      api.Status(4);
      ASSERT_TRUE(reader.WaitForLine("trunk host status not answering (4)"));
      api.Status(1);
      ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
      ASSERT_TRUE(gui.Answer("connectport 1 1 0", "connect of input (1) port 0 on interface 1 requested"));
    } else {
      ASSERT_TRUE(gui.Answer("trunkhost stop", "trunk host not running"));
    }
    ASSERT_TRUE(gui.EndInput());
    // A process that reported its end was not ended by force.
    EXPECT_EQ(CountStarting(reader.Lines(), "the stopping trunk host did not end within"), c.endAfterMs < 0 ? 1U : 0U);
    EXPECT_EQ(reader.Count("output (2) port 0: not connected (0), channel 300"), 0U);
    EXPECT_EQ(reader.Count("input (1) port 0: not connected (0), channel 300"), 0U);
    std::vector<std::string> trunkhost;
    for (const std::string& note : api.Notes())
      if (note.find("Trunkhost") != std::string::npos || note.rfind("OnConnectPort", 0) == 0)
        trunkhost.push_back(note);
    std::vector<std::string> expected{"OnStartTrunkhost", "OnConnectToTrunkhost", "OnConnectPort(1,1,1,0)",
                                      "OnStopTrunkhost"};
    if (c.startsAgain) {
      expected.push_back("OnStartTrunkhost");
      expected.push_back("OnConnectPort(1,1,1,0)");
    }
    EXPECT_EQ(trunkhost, expected);
  }
}

// The core reports the stop's answer as the process's end, and again when
// the process has ended: while the stopped process still runs, the first
// is no end, and a start pasted with the stop or typed after the answer
// waits for the second, so the stopping trunk host is not ended by force
// while it hangs up its calls.
TEST(PanelModelTextGui, TheStopsAnswerIsNoEndWhileTheProcessRuns)
{
  const std::string waits = "the trunk host is stopping: the start waits for its end (at most 2 s)";
  for (const bool pasted : {true, false}) {
    SCOPED_TRACE(pasted ? "start pasted with the stop" : "start typed after the stop's answer");
    StoppingTrunkhostTextUIApi api;
    std::atomic<bool> runs{true};
    api.trunkhostStopWait = milliseconds(2000);
    api.stoppedTrunkhostRuns = [&runs] { return runs.load(); };
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(StartAndConnectTrunkhost(gui, api));
    const size_t before = reader.ReadAvailable();
    gui.Type(pasted ? "trunkhost stop\ntrunkhost start" : "trunkhost stop");
    ASSERT_TRUE(reader.WaitForLine(pasted ? waits : "trunk host stop requested"));
    api.ReceiveTrunkhostProcessStatus(0);  // the stop's answer
    if (!pasted) {
      ASSERT_TRUE(gui.Answer("trunkhost start", waits));
    }
    ASSERT_TRUE(gui.Answer("trunkhost", "usage: trunkhost start|connect|disconnect|stop"));
    std::this_thread::sleep_for(milliseconds(300));
    runs = false;
    api.ReceiveTrunkhostProcessStatus(0);  // its end
    ASSERT_TRUE(reader.WaitForLine("trunk host process running"));
    std::vector<std::string> shown;
    for (size_t i = before; i < reader.Lines().size(); ++i)
      if (reader.Lines()[i].rfind("trunk host ", 0) == 0 || reader.Lines()[i].rfind("the ", 0) == 0)
        shown.push_back(reader.Lines()[i]);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"trunk host stop requested", waits, "trunk host process stopped",
                                        "trunk host start requested", "trunk host process running"}));
    ASSERT_TRUE(gui.EndInput());
  }
}

// A trunk host the core starts again because it stopped answering the
// panel's polls is told with the address polled and the settings that name
// it; a start the person asked for, or one after answers, says nothing more.
TEST(PanelModelTextGui, ATrunkhostStartedAgainForNotAnsweringNamesTheAddressPolled)
{
  StoppingTrunkhostTextUIApi api;
  api.SetSetting("Control", "nubraListenPort", "23051");
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  const std::string again =
      "the panel started the trunk host again: it did not answer at 127.0.0.1:23051, the address the panel polls "
      "([Control] nubraListenIP and nubraListenPort in the panel's settings; a trunk host that listens elsewhere "
      "ends 20 s after its start)";
  ASSERT_TRUE(gui.Answer("trunkhost start", "trunk host start requested"));
  ASSERT_TRUE(reader.WaitForLine("trunk host process running"));
  ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));
  api.Status(4);
  ASSERT_TRUE(reader.WaitForLine("trunk host status not answering (4)"));
  // It ends by itself, unpolled; the core starts another.
  api.ReceiveTrunkhostProcessStatus(0);
  ASSERT_TRUE(reader.WaitForLine("trunk host process stopped"));
  api.ReceiveTrunkhostProcessStatus(1);
  ASSERT_TRUE(reader.WaitForLine("trunk host process running"));
  ASSERT_TRUE(reader.WaitForLine(again));
  // One still running but not answering is replaced.
  api.ReceiveTrunkhostProcessStatus(1);
  ASSERT_TRUE(reader.WaitForLine(again));
  api.Status(1);
  ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
  api.ReceiveTrunkhostProcessStatus(1);
  ASSERT_TRUE(gui.Answer("trunkhost start", "trunk host process running (started by this panel)"));
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(reader.Count(again), 2U);
  EXPECT_EQ(reader.Count("trunk host process running"), 2U);
}

// What the pushes show is printed once per change: a key reported again
// unchanged, the microphone's state, a port's state; a key state that its
// permission does not allow says so and what the panel asks for instead.
TEST(PanelModelTextGui, LinesArePrintedWhenWhatTheyShowChanges)
{
  TextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  api.ReceiveAuthentication("t", "ann", 0x1234, 77, 0, 0);
  for (int i = 0; i < 4; ++i)
    api.ReceiveConf(42, "Studio", "st", 0, static_cast<FCGlobals::permission_t>(3), 1, 1);
  // The server echoes talk+listen on a talk-only key: the model asks for talk.
  api.ReceiveConfUpdate4Drovet("t", 42, CON_STATUS_TALKLISTEN);
  ASSERT_TRUE(reader.WaitForLine(
      "key 42 'Studio': talk+listen not permitted by its permission talk only (3), the panel asks for talk"));
  api.ReceiveConfUpdate4Drovet("t", 42, CON_STATUS_TALK);
  ASSERT_TRUE(reader.WaitForLine("key 42 'Studio' talk, permission talk only (3)"));
  for (bool present : {true, true, false, false})
    api.AudioDetectionNotify(present);
  api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
  for (int i = 0; i < 7; ++i)
    api.SetPortStatus(1, 0, PORT_STATUS_NOT_CONNECTED, 300);
  api.SetPortStatus(1, 0, PORT_STATUS_CONNECTING, 300);
  ASSERT_TRUE(reader.WaitForLine("input (1) port 0: connecting (2), channel 300"));
  // Each sound channel of a call's set-up reports the same notice: shown
  // once per set-up (a log-in's call, the matrix call), and again after a
  // call has ended.
  for (int code : {26, 26, 17, 17})
    api.AudioDeviceIssue(code);
  api.AcceptMatrixLogIn("2");
  for (int i = 0; i < 2; ++i)
    api.AudioDeviceIssue(26);
  api.EndMatrixCall();
  ASSERT_TRUE(reader.WaitForLine("matrix call ended"));
  api.AudioDeviceIssue(17);
  ASSERT_TRUE(reader.WaitForLine("audio device: a sound device failed or is being switched (17)"));
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(reader.Count("key 42 'Studio' idle, permission talk only (3)"), 1U);
  EXPECT_EQ(reader.Count("microphone delivers audio"), 1U);
  EXPECT_EQ(reader.Count("microphone silent"), 1U);
  // A port first reported as not connected was never connected: no line.
  EXPECT_EQ(reader.Count("input (1) port 0: not connected (0), channel 300"), 0U);
  EXPECT_EQ(reader.Count("audio device: sound devices opened (26)"), 2U);
  EXPECT_EQ(reader.Count("audio device: a sound device failed or is being switched (17)"), 2U);
  EXPECT_EQ(api.RequestsNamed("OnSetConfUpdate"), (std::vector<std::string>{"OnSetConfUpdate(t,42,3)"}));
}

// Every number shown carries its meaning in words; a number no table knows
// reads "unknown".
TEST(PanelModelTextGui, NumbersReadAsWords)
{
  const struct {
    std::string shown;
    std::string expected;
  } cases[] = {
      {gui::LoginResult(0, 130, 0), "server log-in accepted (130)"},
      {gui::LoginResult(0, 130, 14), "server log-in accepted; you were logged off at another location (130, 14)"},
      {gui::LoginResult(0, 130, 22), "server log-in failed: the server's answer carried no media key (130, 22)"},
      {gui::LoginResult(0, 131, 11),
       "server log-in refused: the server does not accept this panel's version (131, 11)"},
      {gui::LoginResult(0, 131, 17), "server log-in refused by the server (131, 17)"},
      {gui::LoginResult(0, 131, 3), "server log-in refused by the server (131, 3)"},
      {gui::LoginResult(0, 132, 18),
       "server log-in failed: server not reachable or its certificate not accepted (132, 18)"},
      {gui::LoginResult(0, 135, 18), "server log-in failed: the log-in client could not be set up (135, 18)"},
      {gui::LoginResult(0, 140, 18), "server log-in failed: unknown (140, 18)"},
      {gui::LoginResult(1, 153, 0), "matrix log-in accepted (153)"},
      {gui::LoginResult(1, 151, 0), "matrix log-in refused by the matrix controller (151)"},
      {gui::LoginResult(1, 150, 0), "matrix log-in failed: the matrix controller did not answer in time (150)"},
      {gui::ErrorReport(9, 1), "log-in timed out during the connection set-up (9, 1)"},
      {gui::ErrorReport(17, 1), "sound device switched (17, 1)"},
      {gui::ErrorReport(99, 2), "error (99, 2)"},
      {gui::AudioDeviceIssue(17), "a sound device failed or is being switched (17)"},
      {gui::AudioDeviceIssue(25), "sound released after the idle time (25)"},
      {gui::AudioDeviceIssue(26), "sound devices opened (26)"},
      {gui::AltCredentials(1055), "matrix credentials received (1055)"},
      {gui::Response(8, 0), "status change accepted (8, 0)"},
      {gui::Response(4, 2), "contact addition failed (4, 2)"},
      {gui::TrunkhostStatus(0), "not ready (0)"},
      {gui::TrunkhostStatus(1), "ready (1)"},
      {gui::TrunkhostStatus(2), "disconnected (2)"},
      {gui::TrunkhostStatus(4), "not answering (4)"},
      {gui::PortStatus(0), "not connected (0)"},
      {gui::PortStatus(2), "connecting (2)"},
      {gui::PortStatus(3), "disconnecting (3)"},
      {gui::Permission(1), "listen only (1)"},
      {gui::Permission(2), "talk+listen (2)"},
      {gui::Permission(3), "talk only (3)"},
      {gui::Permission(10), "unknown (10)"},
      {gui::UserStatus(12), "unknown (12)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.shown, c.expected);
  // The states a permission forces a request to.
  EXPECT_EQ(gui::PermittedState(3, CON_STATUS_TALKLISTEN), CON_STATUS_TALK);
  EXPECT_EQ(gui::PermittedState(3, CON_STATUS_MONITOR), CON_STATUS_IDLE);
  EXPECT_EQ(gui::PermittedState(1, CON_STATUS_TALK), CON_STATUS_IDLE);
  EXPECT_EQ(gui::PermittedState(1, CON_STATUS_TALKLISTEN), CON_STATUS_MONITOR);
  EXPECT_EQ(gui::PermittedState(2, CON_STATUS_TALKLISTEN), CON_STATUS_TALKLISTEN);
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

// A request's line comes before whatever the request brings back, however
// quickly it comes; a word more than a command takes prints its usage and
// sends nothing; a chat of only spaces is not sent.
class QuickAnswerTextUIApi : public TrunkhostTextUIApi {
 public:
  using TrunkhostTextUIApi::TrunkhostTextUIApi;
  void OnSendChatMsg(PString const& token, PString& text, uint64_t a, uint64_t b) override
  {
    TrunkhostTextUIApi::OnSendChatMsg(token, text, a, b);
    ReceiveChatMsg("t", 5, "Bob", "re: " + text, 0x55, 0, 0);
  }
  void OnSetStatus(PString const& token, FCGlobals::clienttype_t type, int status) override
  {
    TrunkhostTextUIApi::OnSetStatus(token, type, status);
    ReceiveChatMsg("t", 5, "Bob", "status echo", 0x55, 0, 0);
  }
  void OnDisconnectFromTrunkhost() override
  {
    TrunkhostTextUIApi::OnDisconnectFromTrunkhost();
    ReceiveChatMsg("t", 5, "Bob", "disconnected", 0x55, 0, 0);
  }
};

TEST(PanelModelTextGui, RequestLinesComeFirstAndWordsTooManyOrTooFewAreRefused)
{
  QuickAnswerTextUIApi api;
  PipedTextGui gui(api);
  OutputReader& reader = *gui.reader;
  ASSERT_TRUE(gui.LogIn());
  api.ReceiveContact("t", MODIF_ADD, 5, 1, 4, 0x55, "uname=bob;dname=Bob", 0, 0);
  ASSERT_TRUE(reader.WaitForLine("contact 5 'Bob' Available (4)"));
  ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));

  const struct {
    const char* line;
    const char* request;
    const char* answer;
  } quick[] = {
      {"chat 5 hello", "chat sent to 5", "chat from 'Bob' (5): re: hello"},
      {"status 6", "status set to Away (6)", "chat from 'Bob' (5): status echo"},
      {"trunkhost disconnect", "trunk host disconnect requested", "chat from 'Bob' (5): disconnected"},
  };
  for (const auto& c : quick) {
    ASSERT_TRUE(gui.Answer(c.line, c.answer)) << c.line;
    const auto& lines = reader.Lines();
    const auto request = std::find(lines.begin(), lines.end(), c.request);
    const auto answer = std::find(lines.begin(), lines.end(), c.answer);
    EXPECT_TRUE(request < answer) << c.line;
  }

  api.ClearRequests();
  const struct {
    const char* line;
    const char* answer;
  } refused[] = {
      {"talk 42 43", "usage: talk <confId>"},
      {"leave 42 x", "usage: leave <confId>"},
      {"answer 1 2", "usage: answer <confId>"},
      {"status 6 7", "usage: status <0..11>"},
      {"login ann s3cret more", "usage: login <user> <password>"},
      {"logout now", "usage: logout"},
      {"keys all", "usage: keys"},
      {"mlogin 1", "usage: mlogin"},
      {"mkey 2 1 1 1", "usage: mkey <key> <region> <value>   (each 0..255)"},
      {"trunkhost stop now", "usage: trunkhost start|connect|disconnect|stop"},
      {"connectport 1 1 0 0", "usage: connectport <interface> <direction 1|2> <port>"},
      {"quit now", "usage: quit"},
      {"chat 5  ", "chat not sent: the text is empty"},
      {"chat 5 \t ", "chat not sent: the text is empty"},
  };
  for (const auto& c : refused)
    ASSERT_TRUE(gui.Answer(c.line, c.answer)) << c.line;
  // A chat's text is the rest of the line, however many words.
  ASSERT_TRUE(gui.Answer("chat 5 one two  three", "chat sent to 5"));
  ASSERT_TRUE(gui.Answer("keys", "keys: 0"));
  ASSERT_TRUE(gui.EndInput());
  EXPECT_EQ(api.Requests(), (std::vector<std::string>{"OnSendChatMsg(IVR,one two  three,85,5)"}));
}

// The settings the text panel checks, answered from the settings the test
// writes (TextUIApi::SetSetting), with fixed device lists; a selected device
// exists when its list holds it.
class SettingsTextUIApi : public PortTextUIApi {
 public:
  using PortTextUIApi::PortTextUIApi;
  int OnIsTrunkhostLocalDisable() override { return Read("trunkhost", "local_disable", "false") == "true"; }
  PStringArray OnGetPlayerSoundDevices() override { return Names({"Speakers", "NullAudio"}); }
  PStringArray OnGetRecorderSoundDevices() override { return Names({"NullAudio"}); }
  PString OnGetSelectedPlayerSoundDevice(bool) override { return Device("playsounddevice"); }
  PString OnGetSelectedRecorderSoundDevice(bool) override { return Device("recordsounddevice"); }
  int OnSelectedPlayerSoundDeviceExists() override
  {
    return OnGetPlayerSoundDevices().Contains(OnGetSelectedPlayerSoundDevice(false));
  }
  int OnSelectedRecorderSoundDeviceExists() override
  {
    return OnGetRecorderSoundDevices().Contains(OnGetSelectedRecorderSoundDevice(false));
  }

 private:
  std::string Read(const char* section, const char* key, const char* dflt)
  {
    return std::string(OnGetFromConfigFile(section, key, dflt));
  }
  // A device name as the core reads it: the stored text less its last
  // character (the stored form ends with '.'), empty when not written.
  std::string Device(const char* key)
  {
    const std::string stored = Read("Settings", key, ".");
    return stored.empty() ? stored : stored.substr(0, stored.size() - 1);
  }
  static PStringArray Names(std::initializer_list<const char*> names)
  {
    PStringArray out;
    for (const char* name : names)
      out.AppendString(name);
    return out;
  }
};

// "login" without a password prints its usage; a media server address the
// server call could not use (mediaserver with usemediaip on; otherwise its
// port, on the log-in server's host) refuses the log-in, naming the text
// written; neither sends anything.
TEST(PanelModelTextGui, ALogInTheServerCallCouldNotPlaceIsRefusedBeforeItStarts)
{
  const std::string on = "is not host:port with a port 1..65535";
  const std::string offWords =
      " (usemediaip is off: the media call goes to the log-in server's host on mediaserver's port)";
  const std::string off = "has no port 1..65535" + offWords;
  // The call takes the text as written: a blank is named as the fault.
  const std::string around =
      "has a blank before or after it, which the server call takes as part of the address: "
      "remove it";
  const std::string inside = "holds a blank, which the server call takes as part of the address: remove it";
  const std::string inPort =
      "has a blank in its port, which the server call takes as part of the port: remove it" + offWords;
  const struct {
    const char* useMediaIp;
    const char* mediaServer;
    std::string refusal;  // empty: the log-in goes on
  } cases[] = {
      {"true", "127.0.0.2:99999", on},
      {"true", "", on},
      {"true", "garbage", on},
      {"true", "host:", on},
      {"true", ":6001", on},
      {"true", "host:0", on},
      {"true", "127.0.0.2:6001x", on},
      {"true", "127.0.0.2:6001", ""},
      // The placeholder is refused by the log-in's own check.
      {"true", "server.invalid:6001", ""},
      {"false", "garbage", off},
      {"false", "127.0.0.2:99999", off},
      {"false", "host:", off},
      {"false", ":6001", ""},
      {"false", "127.0.0.2:6001", ""},
      {"true", "127.0.0.2:6001 ", around},
      {"true", " 127.0.0.2:6001", around},
      {"true", "\t127.0.0.2:99999", around},
      {"true", "127.0.0.2 :6001", inside},
      {"false", "127.0.0.2:6001 ", inPort},
      {"false", "127.0.0.2:\t6001", inPort},
      // The host is not used with usemediaip off.
      {"false", " 127.0.0.2:6001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.useMediaIp) + " " + c.mediaServer);
    SettingsTextUIApi api;
    api.quitWait = milliseconds(200);  // the scripted core never answers a log-in
    api.SetSetting("Client Config", "usemediaip", c.useMediaIp);
    api.SetSetting("Client Config", "mediaserver", c.mediaServer);
    PipedTextGui gui(api);
    ASSERT_TRUE(gui.Answer("login ann", "usage: login <user> <password>"));
    std::string shown = c.mediaServer;  // a tab shows as '?'
    std::replace(shown.begin(), shown.end(), '\t', '?');
    ASSERT_TRUE(gui.Answer("login ann s3cret",
                           c.refusal.empty()
                               ? "log-in requested for ann"
                               : "log-in refused: [Client Config] mediaserver '" + shown + "' " + c.refusal));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), c.refusal.empty() ? 1U : 0U);
  }
}

// A server call that ends because the media server did not answer, or that
// was given up, is explained in words before the end line; the error report
// that follows never shows the call's party (it carries the call's keys).
TEST(PanelModelTextGui, AServerCallTheMediaServerAddressEndedIsToldInWords)
{
  const std::string party =
      "'iax2:username=client_ivr.ann.2_7_1_1_13537_win32:userid=7:srccallid=1:mediakey=***@127.0.0.2:6001'";
  const struct {
    int reason;
    const char* useMediaIp;
    std::string error;
    std::string words;
    std::string shown;
  } cases[] = {
      {21, "true", party + " is not online.",
       "the media server at '127.0.0.2:6001' did not answer the call (not online): check [Client Config] "
       "mediaserver",
       "error (2, 1): the called party is not online."},
      {6, "false", "Login failed: connection to the Media Server \r Check MEDIA Server address and port",
       "the call to the media server at '127.0.0.2:6001' was given up: check [Client Config] mediaserver's port and "
       "loginserver's host (usemediaip is off)",
       "error (2, 1): Login failed: connection to the Media Server ? Check MEDIA Server address and port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    SettingsTextUIApi api;
    api.SetSetting("Client Config", "usemediaip", c.useMediaIp);
    api.SetSetting("Client Config", "mediaserver", "127.0.0.2:6001");
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    api.ReceiveLoginResult(0, 130, "IVR", 0);
    ASSERT_TRUE(reader.WaitForLine("server log-in accepted (130)"));
    api.SetCallCleared("IVR", c.reason);
    ASSERT_TRUE(reader.WaitForLine(c.words));
    ASSERT_TRUE(reader.WaitForLine("log-in ended"));
    api.ReportErrorToUI(static_cast<FCStandardErrorId>(2), 1, PString(c.error));
    ASSERT_TRUE(reader.WaitForLine(c.shown));
    ASSERT_TRUE(gui.EndInput());
    for (const std::string& line : reader.Lines())
      EXPECT_EQ(line.find("iax2:"), std::string::npos) << line;
  }
  // Other ends say nothing more than the end line.
  SettingsTextUIApi api;
  PipedTextGui gui(api);
  ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
  api.SetCallCleared("IVR", 3);
  ASSERT_TRUE(gui.reader->WaitForLine("log-in ended"));
  ASSERT_TRUE(gui.EndInput());
  for (const std::string& line : gui.reader->Lines())
    EXPECT_EQ(line.find("media server"), std::string::npos) << line;
}

// Every text from outside reaches the screen through one cleaning: the
// core's and the server's error texts (a forced disconnect's reason, a
// party's text) as a chat's, with 8-bit controls written in UTF-8 (CSI,
// C2 9B), raw 8-bit bytes and C0 controls shown as '?', letters outside
// ASCII kept.
TEST(PanelModelTextGui, TextsFromOutsideAreShownWithTheirControlsCleaned)
{
  const std::string sent =
      "J\xC3\xBCrgen \xC2\x9B"
      "2J \x9B"
      "2J \x1B[2J\x7F\xE2\x80\x94";
  const std::string shown = "J\xC3\xBCrgen ?2J ?2J ?[2J?\xE2\x80\x94";
  const struct {
    const char* name;
    std::function<void(TextUIApi&)> push;
    std::string line;
  } rows[] = {
      {"chat", [&](TextUIApi& a) { a.ReceiveChatMsg("t", 5, "Bob", PString(sent), 0x55, 0, 0); },
       "chat from 'Bob' (5): " + shown},
      {"the server's reason of a forced disconnect",
       [&](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(21), 1, PString(sent)); },
       "log-in not possible (21, 1): " + shown},
      {"a core's error text",
       [&](TextUIApi& a) { a.ReportErrorToUI(static_cast<FCStandardErrorId>(0), 1, PString(sent)); },
       "error (0, 1): " + shown},
      {"a party's text",
       [&](TextUIApi& a) {
         a.ReportErrorToUI(static_cast<FCStandardErrorId>(2), 1, PString("'iax2:ann@host' " + sent));
       },
       "error (2, 1): the called party " + shown},
  };
  TextUIApi api;
  PipedTextGui gui(api);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.push(api);
    ASSERT_TRUE(gui.reader->WaitForLine(row.line));
  }
  ASSERT_TRUE(gui.EndInput());
}

// At start the panel names the settings that will not be taken as written,
// read by the program's own rules: a login_timeout or data_timeout that is
// not a whole number above 0 (the default is used), a sound device that is
// not present (a call then uses the first listed one and writes it to the
// key), and a device name written by hand without the closing '.' of the
// stored form (read one character short). A log-in says them all again
// before its request.
TEST(PanelModelTextGui, TheStartAndEachLogInNameSettingsThatAreNotTakenAsWritten)
{
  auto login = [](const std::string& text) {
    return "[Settings] login_timeout '" + text + "' not taken: not a whole number above 0; the log-in uses 3000 ms";
  };
  auto data = [](const std::string& text) {
    return "[Settings] data_timeout '" + text + "' not taken: not a whole number above 0; the data link uses 30 s";
  };
  auto loginLarge = [](const std::string& text) {
    return "[Settings] login_timeout '" + text + "' not taken: too large (at most 2147483647); the log-in uses 3000 ms";
  };
  auto dataLarge = [](const std::string& text) {
    return "[Settings] data_timeout '" + text + "' not taken: too large (at most 2147483647); the data link uses 30 s";
  };
  const std::string playback =
      "playback device 'Headset' ([Settings] playsounddevice) is not present: a call uses the first listed device "
      "'Speakers' and writes it to playsounddevice";
  const std::string capture =
      "capture device 'USB Mic' ([Settings] recordsounddevice) is not present: a call uses the first listed device "
      "'NullAudio' and writes it to recordsounddevice";
  const std::string handPlayback =
      "playback device 'NullAudio' ([Settings] playsounddevice) is read as 'NullAudi': a name written by hand ends "
      "with '.'; a call uses the first listed device 'Speakers' and writes it to playsounddevice";
  const std::string handCapture =
      "capture device 'NullAudio' ([Settings] recordsounddevice) is read as 'NullAudi': a name written by hand ends "
      "with '.'; a call uses the first listed device 'NullAudio' and writes it to recordsounddevice";
  const std::string handPresent =
      "playback device 'Speakersx' ([Settings] playsounddevice) is read as 'Speakers': a name written by hand ends "
      "with '.'";
  const std::string handBlank =
      "playback device 'NullAudio. ' ([Settings] playsounddevice) is read as 'NullAudio.': a name written by hand "
      "ends with '.'; a call uses the first listed device 'Speakers' and writes it to playsounddevice";
  const char* const none = nullptr;  // not written
  const struct {
    const char* loginTimeout;
    const char* dataTimeout;
    const char* player;
    const char* recorder;
    std::vector<std::string> notices;
  } cases[] = {
      {"0", none, "NullAudio.", "NullAudio.", {login("0")}},
      {"abc", none, "NullAudio.", "NullAudio.", {login("abc")}},
      {"-1", none, "NullAudio.", "NullAudio.", {login("-1")}},
      {"1", none, "NullAudio.", "NullAudio.", {}},
      // Written empty is not missing: the program names it too.
      {"", none, "NullAudio.", "NullAudio.", {login("")}},
      {"2147483648", none, "NullAudio.", "NullAudio.", {loginLarge("2147483648")}},
      {"99999999999x", none, "NullAudio.", "NullAudio.", {login("99999999999x")}},
      {" 2147483647 ", none, "NullAudio.", "NullAudio.", {}},
      {"3000", none, "Speakers.", "NullAudio.", {}},
      {none, "0", "NullAudio.", "NullAudio.", {data("0")}},
      {none, "-1", "NullAudio.", "NullAudio.", {data("-1")}},
      {none, "abc", "NullAudio.", "NullAudio.", {data("abc")}},
      {none, "", "NullAudio.", "NullAudio.", {data("")}},
      {none, "\t30 ", "NullAudio.", "NullAudio.", {}},
      {none, "99999999999", "NullAudio.", "NullAudio.", {dataLarge("99999999999")}},
      {none, "1", "NullAudio.", "NullAudio.", {}},
      {"0", "0", "NullAudio.", "NullAudio.", {login("0"), data("0")}},
      {none, none, "NullAudio.", "NullAudio.", {}},
      // No device named: the first listed is the default.
      {none, none, "", "", {}},
      {none, none, none, none, {}},
      {none, none, ".", ".", {}},
      {none, none, "Headset.", "NullAudio.", {playback}},
      // Written as 'devices' lists it, without the closing '.'.
      {none, none, "NullAudio", "NullAudio.", {handPlayback}},
      {none, none, "NullAudio.", "NullAudio", {handCapture}},
      // Read as a device that is present, but not the one written.
      {none, none, "Speakersx", "NullAudio.", {handPresent}},
      {none, none, "NullAudio. ", "NullAudio.", {handBlank}},
      {"0", "0", "Headset.", "USB Mic.", {login("0"), data("0"), playback, capture}},
  };
  auto shown = [](const char* text) { return text != nullptr ? "'" + std::string(text) + "'" : "(none)"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.loginTimeout) + " " + shown(c.dataTimeout) + " " + shown(c.player) + " " + shown(c.recorder));
    SettingsTextUIApi api;
    const std::pair<const char*, const char*> written[] = {{"login_timeout", c.loginTimeout},
                                                           {"data_timeout", c.dataTimeout},
                                                           {"playsounddevice", c.player},
                                                           {"recordsounddevice", c.recorder}};
    for (const auto& [key, text] : written)
      if (text != nullptr)
        api.SetSetting("Settings", key, text);
    // The scripted core never answers the log-in: the end of the input
    // would wait for its result.
    api.quitWait = milliseconds(200);
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("help", "commands:"));
    const auto& lines = reader.Lines();
    const auto ready = std::find(lines.begin(), lines.end(), "panel ready; type 'help' for the commands");
    const auto help = std::find(lines.begin(), lines.end(), "commands:");
    ASSERT_TRUE(ready < help);
    EXPECT_EQ(std::vector<std::string>(ready + 1, help), c.notices);
    // Said again at the log-in, before its request (after a command with
    // one line of answer, so every line of the log-in's is known).
    const std::string unknown = "unknown command 'nothing'; type 'help'";
    ASSERT_TRUE(gui.Answer("nothing", unknown));
    ASSERT_TRUE(gui.Answer("login ann s3cret", "log-in requested for ann"));
    const auto before = std::find(lines.begin(), lines.end(), unknown);
    const auto request = std::find(before, lines.end(), "log-in requested for ann");
    EXPECT_EQ(std::vector<std::string>(before + 1, request), c.notices);
    ASSERT_TRUE(gui.EndInput());
  }
}

// A log-in server address the log-in cannot use refuses the log-in before it
// starts, naming the text written; an empty one has not been set. The
// address is checked by the log-in's own rule, before the media server's.
TEST(PanelModelTextGui, ALogInServerAddressTheLogInCannotUseIsNamedAsWritten)
{
  const std::string unusable = "' is not host:port with a port 1..65535";
  const std::string notSet = "log-in refused: [Client Config] loginserver has not been set";
  // The log-in takes the text as written: a blank is named as the fault
  // wherever it stands.
  const std::string around =
      "' has a blank before or after it, which the log-in takes as part of the address: "
      "remove it";
  const std::string inside = "' holds a blank, which the log-in takes as part of the address: remove it";
  const struct {
    const char* loginServer;
    std::string refusal;  // empty: the log-in goes on
  } cases[] = {
      {"127.0.0.2:0", unusable},
      {"127.0.0.2:70000", unusable},
      {"garbage", unusable},
      {"127.0.0.2", unusable},
      {"127.0.0.2:", unusable},
      {":6001", unusable},
      {"127.0.0.2:6001x", unusable},
      {"127.0.0.2:+6001", unusable},
      {"127.0.0.2:6001 ", around},
      {" 127.0.0.2:6001", around},
      {"127.0.0.2:6001\t", around},
      {"127.0.0.2: 6001", inside},
      {" 127.0.0.2 :99999 ", inside},
      {"\"127.0.0.2:6001\"", unusable},
      {"", notSet},
      {" \t ", notSet},
      {"127.0.0.2:6001", ""},
      {"127.0.0.2:65535", ""},
      // The placeholder is refused by the log-in's own check.
      {"server.invalid:6001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.loginServer + "'");
    std::string shown = c.loginServer;  // a tab shows as '?'
    std::replace(shown.begin(), shown.end(), '\t', '?');
    const std::string expected = c.refusal.empty() || c.refusal == notSet
        ? c.refusal
        : "log-in refused: [Client Config] loginserver '" + shown + c.refusal;
    EXPECT_EQ(gui::LoginServerRefusal(c.loginServer).value_or(""), expected);
    // Before the media server's address, which is refused too here.
    const gui::MediaCallSettings settings{true, "garbage", c.loginServer};
    const std::optional<std::string> refusal = gui::LogInRefusal(settings);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, expected.empty() ? *gui::MediaServerRefusal(settings) : expected);
    // Typed: refused before anything is sent.
    SettingsTextUIApi api;
    api.quitWait = milliseconds(200);  // the scripted core never answers a log-in
    api.SetSetting("Client Config", "loginserver", c.loginServer);
    PipedTextGui gui(api);
    ASSERT_TRUE(gui.Answer("login ann s3cret", expected.empty() ? std::string("log-in requested for ann") : expected));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), expected.empty() ? 1U : 0U);
  }
}

// A typed name or password holding DEL or a C1 control (terminal controls,
// which XML texts carry) is refused before anything is sent, naming the
// character and its byte, the name judged first. A text the core refuses
// itself (ESC, bytes that are not UTF-8) goes on to the core, which names
// it; the characters beside those ranges go out.
TEST(PanelModelTextGui, ATypedNameOrPasswordHoldingDelOrAC1ControlIsRefusedUnsent)
{
  const std::string refused = "log-in refused: ";
  const std::string control = ", a control character (at byte ";
  const struct {
    const char* line;
    std::string answer;
  } cases[] = {
      {"login ann\x7f s3cret", refused + "the user name holds U+007F" + control + "4); nothing sent"},
      {"login J\xc2\x9b"
       "31mX s3cret",
       refused + "the user name holds U+009B" + control + "2); nothing sent"},
      {"login ann\xc2\x80 s3cret", refused + "the user name holds U+0080" + control + "4); nothing sent"},
      {"login ann pa\xc2\x85ss", refused + "the password holds U+0085" + control + "3); nothing sent"},
      {"login ann s3cret\xc2\x9f", refused + "the password holds U+009F" + control + "7); nothing sent"},
      // The name first, whatever the password holds.
      {"login \xc3\xbc\x7f pw\x1b", refused + "the user name holds U+007F" + control + "3); nothing sent"},
      {"login ann\x1b[31mX\xc2\x9bY s3cret", "log-in requested for ann?[31mX?Y"},
      {"login J\xfc s3cret\x7f", "log-in requested for J?"},
      {"login ann\x1b pa\xc2\x9bss", "log-in requested for ann?"},
      {"login ann~ s3cret\xc2\xa0", "log-in requested for ann~"},
      {"login J\xc3\xbcrgen\xc2\xa0 s3cret", "log-in requested for J\xc3\xbcrgen\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TextUIApi api;
    api.quitWait = milliseconds(200);  // the scripted core never answers a log-in
    PipedTextGui gui(api);
    ASSERT_TRUE(gui.Answer(c.line, c.answer));
    ASSERT_TRUE(gui.EndInput());
    const bool sent = c.answer.rfind(refused, 0) != 0;
    EXPECT_EQ(api.RequestsNamed("OnLogin2IVR").size(), sent ? 1U : 0U);
    EXPECT_EQ(gui.reader->Count(c.answer), 1U);
  }
}

// "trunkhost connect" reads [Control] nubraListenPort whole: a text that is
// not a port 1..65535, trailing characters included, is named and nothing
// is connected; nothing written means the default port. [Control]
// nubraListenIP is judged as the control client would get it: a blank
// before or after the host, an IPv6 address, or no host name or IPv4
// address at all is named, and nothing is connected.
TEST(PanelModelTextGui, AControlPortThatIsNotAPortIsNamedAsWritten)
{
  const std::string notAPort = "' is not a port (1..65535): check [Control] nubraListenPort";
  const std::string notAHost = "' is not a host name or address: check [Control] nubraListenIP";
  const std::string empty =
      "' is empty: set [Control] nubraListenIP to the trunk host's host name or address (127.0.0.1 on this machine)";
  const std::string blank =
      "' has a blank before or after it, which the control client would take as part of the address: remove it from "
      "[Control] nubraListenIP";
  const std::string ipv6 =
      "' is an IPv6 address, which is not taken: set [Control] nubraListenIP to a host name or IPv4 address "
      "(127.0.0.1 on this machine)";
  const struct {
    const char* key;
    const char* written;
    std::string answer;  // empty: taken
  } cases[] = {
      {"nubraListenPort", "abc", "trunk host control port 'abc" + notAPort},
      {"nubraListenPort", "65535x", "trunk host control port '65535x" + notAPort},
      {"nubraListenPort", "70000", "trunk host control port '70000" + notAPort},
      {"nubraListenPort", "0", "trunk host control port '0" + notAPort},
      {"nubraListenPort", "-1", "trunk host control port '-1" + notAPort},
      {"nubraListenPort", "8o09", "trunk host control port '8o09" + notAPort},
      {"nubraListenPort", "8010", ""},
      {"nubraListenPort", "65535", ""},
      {"nubraListenPort", "", ""},
      // The control client is never handed an address without a host.
      {"nubraListenIP", "", "trunk host control address '" + empty},
      {"nubraListenIP", "   ", "trunk host control address '   " + empty},
      {"nubraListenIP", "127.0.0.1:8009", "trunk host control address '127.0.0.1:8009" + notAHost},
      {"nubraListenIP", "http://th", "trunk host control address 'http://th" + notAHost},
      {"nubraListenIP", "th host", "trunk host control address 'th host" + notAHost},
      // The control client gets the text as written, blanks and all.
      {"nubraListenIP", "127.0.0.1 ", "trunk host control address '127.0.0.1 " + blank},
      {"nubraListenIP", " 127.0.0.1", "trunk host control address ' 127.0.0.1" + blank},
      {"nubraListenIP", "localhost\t", "trunk host control address 'localhost?" + blank},
      {"nubraListenIP", "::1", "trunk host control address '::1" + ipv6},
      {"nubraListenIP", "[::1]", "trunk host control address '[::1]" + ipv6},
      {"nubraListenIP", "localhost", ""},
      {"nubraListenIP", "trunk-host_1.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.written);
    SettingsTextUIApi api;
    api.SetSetting("Control", c.key, c.written);
    PipedTextGui gui(api);
    const bool taken = c.answer.empty();
    ASSERT_TRUE(gui.Answer("trunkhost connect", taken ? std::string("trunk host connect requested") : c.answer));
    // Every command after it is answered.
    ASSERT_TRUE(gui.Answer("devices", "playback devices: 2"));
    ASSERT_TRUE(gui.Answer("trunkhost connect",
                           taken ? "trunk host already connected (the connection stays across "
                                   "stop and start); type 'trunkhost disconnect' first"
                                 : c.answer));
    ASSERT_TRUE(gui.EndInput());
    EXPECT_EQ(api.Notes(), taken ? std::vector<std::string>{"OnConnectToTrunkhost"} : std::vector<std::string>{});
  }
}

// A port command that would not change the port's state is refused with the
// state, and nothing is sent: a connect of a port connecting or connected, a
// disconnect of a port not connected or disconnecting. With [trunkhost]
// local_disable set, port commands name a trunk host this panel does not
// control, and never ask for 'trunkhost connect'.
TEST(PanelModelTextGui, APortCommandTheStateWouldNotChangeIsRefusedWithTheState)
{
  {
    SettingsTextUIApi api;
    PipedTextGui gui(api);
    OutputReader& reader = *gui.reader;
    ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host connect requested"));
    api.Status(1);
    ASSERT_TRUE(reader.WaitForLine("trunk host status ready (1)"));
    ASSERT_TRUE(gui.LogIn());
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 1, 0, 0, 0, 0);
    api.ReceiveChannelConfiguration("t", 0, 300, "line1", "pw", "Line 1", "", 2, 0, 0, 0, 0);
    ASSERT_TRUE(reader.WaitForLine("output (2) port 0 uses channel 300 'Line 1'"));
    const struct {
      const char* typed;
      ICPort_Status pushed;  // the trunk host's report on input port 0 after it
      std::vector<std::string> lines;
    } steps[] = {
        {"connectport 1 1 0",
         PORT_STATUS_CONNECTING,
         {"input (1) port 0: connecting (2), channel 300", "connect of input (1) port 0 on interface 1 requested"}},
        {"connectport 1 1 0", PORT_STATUS_CONNECTED, {"refused: input (1) port 0 is connecting (2) already"}},
        {"connectport 1 1 0", PORT_STATUS_CONNECTED, {"refused: input (1) port 0 is connected (1) already"}},
        {"disconnectport 1 2 0",
         PORT_STATUS_CONNECTED,
         {"refused: output (2) port 0 is not connected (0): there is nothing to disconnect"}},
        {"disconnectport 1 1 0",
         PORT_STATUS_DISCONNECTING,
         {"input (1) port 0: disconnecting (3), channel 300",
          "disconnect of input (1) port 0 on interface 1 requested"}},
        {"disconnectport 1 1 0", PORT_STATUS_NOT_CONNECTED, {"refused: input (1) port 0 is disconnecting (3) already"}},
        {"disconnectport 1 1 0",
         PORT_STATUS_NOT_CONNECTED,
         {"refused: input (1) port 0 is not connected (0): there is nothing to disconnect"}},
        {"connectport 1 1 0",
         PORT_STATUS_CONNECTING,
         {"input (1) port 0: connecting (2), channel 300", "connect of input (1) port 0 on interface 1 requested"}},
    };
    for (const auto& step : steps) {
      gui.Type(step.typed);
      for (const std::string& line : step.lines)
        ASSERT_TRUE(reader.WaitForLine(line)) << step.typed;
      api.Port(1, step.pushed);
    }
    ASSERT_TRUE(gui.EndInput());
    std::vector<std::string> connects;
    for (const std::string& note : api.Notes())
      if (note.rfind("OnConnectPort", 0) == 0)
        connects.push_back(note);
    EXPECT_EQ(connects,
              (std::vector<std::string>{"OnConnectPort(1,1,1,0)", "OnConnectPort(0,1,1,0)", "OnConnectPort(1,1,1,0)"}));
  }
  SettingsTextUIApi api;
  api.SetSetting("trunkhost", "local_disable", "true");
  PipedTextGui gui(api);
  ASSERT_TRUE(gui.Answer("trunkhost connect", "trunk host control is off here ([trunkhost] local_disable)"));
  ASSERT_TRUE(gui.LogIn());
  for (const char* line : {"connectport 1 1 0", "disconnectport 1 1 0"})
    ASSERT_TRUE(gui.Answer(line,
                           "refused: trunk host control is off here ([trunkhost] local_disable): connect ports on "
                           "the trunk host's own controller"))
        << line;
  ASSERT_TRUE(gui.EndInput());
  for (const std::string& line : gui.reader->Lines())
    EXPECT_EQ(line.find("type 'trunkhost connect'"), std::string::npos) << line;
  EXPECT_TRUE(api.Notes().empty());
}
