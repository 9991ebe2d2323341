#include <testsupport/childProcess.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string current(*entry);
    const std::string name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& e : extra)
      replaced = replaced || e.substr(0, e.find('=')) == name;
    if (!replaced)
      merged.push_back(current);
  }
  for (const std::string& e : extra) {
    if (e.find('=') != std::string::npos)
      merged.push_back(e);
  }
  return merged;
}

}  // namespace

ChildProcess::~ChildProcess()
{
  if (m_pid > 0 && !m_reaped) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& outputFolder,
                         const std::string& workingFolder)
{
  if (m_pid > 0)
    return false;
  m_stdoutPath = outputFolder + "/child.stdout";
  m_stderrPath = outputFolder + "/child.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, m_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> merged = MergedEnvironment(env);
  std::vector<char*> envp;
  for (const std::string& e : merged)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  m_pid = pid;
  m_reaped = false;
  return true;
}

bool ChildProcess::WaitForExit(int ms, int& exitCode)
{
  if (m_pid <= 0)
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!m_reaped) {
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
      m_reaped = true;
      m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exitCode = m_exitCode;
  return true;
}

bool ChildProcess::IsRunning()
{
  int code;
  return m_pid > 0 && !WaitForExit(0, code);
}

std::string ChildProcess::StandardOutput() const
{
  return ReadAll(m_stdoutPath);
}

std::string ChildProcess::StandardError() const
{
  return ReadAll(m_stderrPath);
}

int FreePort(int socketType)
{
  const int fd = ::socket(AF_INET, socketType, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport
