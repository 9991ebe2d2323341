// Runs the real keystation program for the process tests: from a program
// folder of its own (a hard link or copy of the built program, so that
// /proc/<pid>/exe names that folder), with a HOME of its own, standard input
// from the test, standard output captured and standard error discarded.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace paneltest {

namespace fs = std::filesystem;

// A folder for one test: "prog" (the program and its sounds), "home" and
// "cwd" (the current folder the program is started from).
class ProgramFolder {
 public:
  ProgramFolder()
  {
    char pattern[] = "/tmp/ks_process_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root = made != nullptr ? made : "/tmp/ks_process_fallback";
    fs::create_directories(Prog());
    fs::create_directories(Home());
    fs::create_directories(Cwd());
    const fs::path built = KS_KEYSTATION_PATH;
    std::error_code error;
    fs::create_hard_link(built, Program(), error);
    if (error)
      fs::copy_file(built, Program(), fs::copy_options::overwrite_existing);
  }
  ~ProgramFolder()
  {
    std::error_code error;
    fs::remove_all(root, error);
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  fs::path Prog() const { return root / "prog"; }
  fs::path Program() const { return Prog() / "keystation"; }
  fs::path Home() const { return root / "home"; }
  fs::path Cwd() const { return root / "cwd"; }
  // The user data folder without "advanced.ini".
  fs::path UserData() const { return Home() / ".config" / "Sonvera"; }
  fs::path Log(const fs::path& userData) const { return userData / "softpanellog" / "softpanel.log"; }
  fs::path Log() const { return Log(UserData()); }

  fs::path root;
};

inline std::string ReadText(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const fs::path& path, const std::string& text)
{
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One running copy of the program.
class ProgramRun {
 public:
  ProgramRun(const ProgramFolder& folder, const std::vector<std::string>& args)
  {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    const std::string program = folder.Program().string();
    const std::string home = "HOME=" + folder.Home().string();
    const std::string cwd = folder.Cwd().string();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
        env.emplace_back(*e);
    env.push_back(home);
    std::vector<char*> rawEnv;
    for (auto& e : env)
      rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    std::vector<char*> raw;
    for (auto& a : argv)
      raw.push_back(a.data());
    raw.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (::chdir(cwd.c_str()) != 0)
        ::_exit(126);
      ::execve(program.c_str(), raw.data(), rawEnv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~ProgramRun()
  {
    if (m_pid > 0 && !m_done) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    CloseInput();
    if (m_out >= 0)
      ::close(m_out);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t Pid() const { return m_pid; }
  void Send(const std::string& text)
  {
    if (m_in >= 0 && ::write(m_in, text.data(), text.size()) < 0)
      CloseInput();
  }
  void CloseInput()
  {
    if (m_in >= 0)
      ::close(m_in);
    m_in = -1;
  }
  // Reads standard output until it holds text (or the time runs out).
  bool WaitForOutput(const std::string& text, int milliseconds = 30000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (m_output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !ReadSome(100))
        return m_output.find(text) != std::string::npos;
    }
    return true;
  }
  // Reads standard output to its end and collects the exit code (-1 when
  // the program did not end in time or ended by a signal).
  int Finish(int milliseconds = 60000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end && ReadSome(100)) {
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_done = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Kill()
  {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_done = true;
  }
  const std::string& Output() const { return m_output; }

 private:
  // False at the end of the output.
  bool ReadSome(int milliseconds)
  {
    if (m_out < 0)
      return false;
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) <= 0)
      return true;
    char buffer[4096];
    const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
    if (n <= 0)
      return false;
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  bool m_done = false;
  std::string m_output;
};

}  // namespace paneltest
