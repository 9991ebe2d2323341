// The peer programs as a starter runs them: each prints
// "listening on 127.0.0.2:PORT" first, logs into its folder, ends with exit
// code 0 on SIGTERM; wrong options or readable secret files end it at once
// with exit code 1.
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// The bound of each wait for a line or an end: it only decides how long a
// failure takes to show (a program that ends gives its output's end at
// once), so it leaves room for two loaded cores running sanitizers.
constexpr int kPeerMs = 120000;

// The programs lie beside this test program.
std::string Program(const std::string& name)
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, size_t(n > 0 ? n : 0));
  return path.substr(0, path.rfind('/') + 1) + name;
}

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
    testsupport::ChildProcess program({.argv = c.args});
    ASSERT_GT(program.Pid(), 0) << c.args[0];
    const std::string line = program.ReadLine(kPeerMs);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on 127\\.0\\.0\\.2:([0-9]+)")))
        << c.args[0] << ": " << line << program.ErrorOutput();
    const int port = std::stoi(m[1]);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    program.SendSignal(SIGTERM);
    EXPECT_EQ(program.Finish(kPeerMs), 0) << c.args[0];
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
    testsupport::ChildProcess program({.argv = args});
    ASSERT_GT(program.Pid(), 0);
    EXPECT_EQ(program.ReadLine(kPeerMs), "") << args[0] << " " << args.back();
    EXPECT_EQ(program.Finish(kPeerMs), 1) << args[0] << " " << args.back() << ": " << program.ErrorOutput();
  }
}

}  // namespace
