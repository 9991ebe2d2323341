// The peer programs as a starter runs them: each prints
// "listening on 127.0.0.2:PORT" first, logs into its folder, ends with exit
// code 0 on SIGTERM; wrong options or readable secret files end it at once
// with exit code 1.
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The programs lie beside this test program.
std::string Program(const std::string& name)
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, size_t(n > 0 ? n : 0));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// A started program with its standard output on a pipe.
class Started {
 public:
  explicit Started(const std::vector<std::string>& args)
  {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
  }
  ~Started()
  {
    if (m_pid > 0 && !m_ended) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
      ::close(m_out);
  }
  bool Running() const { return m_pid > 0; }

  // The first line on standard output, within the bound ("" when none).
  std::string FirstLine(int ms = 20000)
  {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd fd{m_out, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, int(left)) <= 0)
        return std::string();
      char c[256];
      const ssize_t n = ::read(m_out, c, sizeof(c));
      if (n <= 0)
        return std::string();
      line.append(c, size_t(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // The exit code once it ended within the bound; -1 when it did not end,
  // -2 when a signal ended it.
  int Wait(int ms = 20000)
  {
    for (int waited = 0; waited <= ms; waited += 10) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Signal(int signal) { ::kill(m_pid, signal); }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_ended = false;
};

class PeerPrograms : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(certificates.Ok());
    ASSERT_TRUE(WriteSecret("pass", testsupport::TestCertificates::PassPhrase(), 0600));
    ASSERT_TRUE(WriteSecret("secret", "demo-secret", 0600));
    ASSERT_TRUE(WriteSecret("matrix", "mx-Pa55", 0600));
    ASSERT_TRUE(WriteSecret("open", "demo-secret", 0644));
  }
  bool WriteSecret(const std::string& name, const std::string& text, mode_t mode)
  {
    return testsupport::TempFolder::Write(folder.File(name), text + "\n") &&
        ::chmod(folder.File(name).c_str(), mode) == 0;
  }
  std::vector<std::string> Login(const std::string& secretFile)
  {
    return {Program("loginpeer"),         "--log",       folder.File("logs"), "--key-file",
            certificates.ServerKeyFile(), "--pass-file", folder.File("pass"), "--secret-file",
            folder.File(secretFile),      "--user",      "demo:demo:7"};
  }
  std::vector<std::string> Media()
  {
    return {Program("mediapeer"),
            "--log",
            folder.File("logs"),
            "--secret-file",
            folder.File("secret"),
            "--matrix",
            "127.0.0.2:4000",
            "--matrix-user",
            "mx",
            "--matrix-password-file",
            folder.File("matrix")};
  }
  std::vector<std::string> Ivp()
  {
    return {Program("ivppeer"), "--log", folder.File("logs"), "--secret-file", folder.File("secret")};
  }
  std::vector<std::string> Matrix()
  {
    return {Program("matrixpeer"), "--log", folder.File("logs"), "--user", "mx", "--password-file",
            folder.File("matrix")};
  }

  testsupport::TempFolder folder;
  testsupport::TestCertificates certificates{"127.0.0.2"};
};

TEST_F(PeerPrograms, EachAnnouncesItsPortAndEndsOnSigterm)
{
  struct Case {
    std::vector<std::string> args;
    const char* log;
  };
  for (const Case& c : {Case{Login("secret"), "loginpeer.log"}, Case{Media(), "mediapeer.log"},
                        Case{Matrix(), "matrixpeer.log"}, Case{Ivp(), "ivppeer.log"}}) {
    Started program(c.args);
    ASSERT_TRUE(program.Running()) << c.args[0];
    const std::string line = program.FirstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.2:([0-9]+)")))
        << c.args[0] << ": " << line;
    const int port = std::stoi(m[1]);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << c.args[0];
    EXPECT_TRUE(testsupport::TempFolder::Exists(folder.File("logs/") + c.log)) << c.log;
  }
}

TEST_F(PeerPrograms, WrongOptionsAndOpenSecretsEndThemAtOnce)
{
  std::vector<std::vector<std::string>> cases = {
      Login("open"),  // a secret others may read
      {Program("loginpeer"), "--log", folder.File("logs")},
      {Program("mediapeer"), "--log", folder.File("logs"), "--secret-file"},
      {Program("mediapeer"), "--log", folder.File("logs"), "--secret-file", folder.File("secret"), "--host", "nohost"},
      {Program("matrixpeer"), "--log", folder.File("logs"), "--user", "mx", "--password-file", folder.File("matrix"),
       "--jitter", "200-60"},
      {Program("matrixpeer"), "--bogus", "1"},
      {Program("ivppeer"), "--log", folder.File("logs"), "--secret-file", folder.File("open")},
      {Program("ivppeer"), "--log", folder.File("logs"), "--secret-file", folder.File("secret"), "--port", "65536"},
      {Program("ivppeer"), "--log", folder.File("logs"), "--secret-file", folder.File("secret"), "--answer-delay",
       "soon"},
  };
  for (const auto& args : cases) {
    Started program(args);
    ASSERT_TRUE(program.Running());
    EXPECT_EQ(program.FirstLine(), "") << args[0] << " " << args.back();
    EXPECT_EQ(program.Wait(), 1) << args[0] << " " << args.back();
  }
}

}  // namespace
