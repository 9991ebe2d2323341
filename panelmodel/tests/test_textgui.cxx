// The text GUI driven through pipes: a scripted session prints the expected
// lines, its commands reach the UI API, and it ends at the end of input.
#include "pm_fixture.h"

#include <gui/SoftPanelUI.h>

#include <gtest/gtest.h>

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
