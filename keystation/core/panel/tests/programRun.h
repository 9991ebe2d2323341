// Runs the real keystation program for the process tests: from a program
// folder of its own (a hard link or copy of the built program, so that
// /proc/<pid>/exe names that folder), with a HOME of its own, standard input
// from the test, standard output captured and standard error discarded.
// The test reads the whole output: it waits for texts anywhere in it. Or
// on a terminal of its own (TerminalRun).
#pragma once

#include <testsupport/interactiveProcess.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// One running copy of the program, started in the folder's "cwd" with its
// HOME and no XDG_CONFIG_HOME.
class ProgramRun : public testsupport::InteractiveProcess {
 public:
  ProgramRun(const ProgramFolder& folder, const std::vector<std::string>& args)
      : InteractiveProcess(MakeOptions(folder, args))
  {}

 private:
  static Options MakeOptions(const ProgramFolder& folder, const std::vector<std::string>& args)
  {
    std::vector<std::string> argv = {folder.Program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = argv,
            .env = {"HOME=" + folder.Home().string()},
            .drop = {"HOME=", "XDG_CONFIG_HOME="},
            .workingFolder = folder.Cwd().string()};
  }
};

// One copy of the program on a terminal of its own (a pseudo-terminal) as a
// person starts it: standard input, output and error all on the terminal,
// echo off. Started in the folder's "cwd" with its HOME and no
// XDG_CONFIG_HOME; killed at the end when still running.
class TerminalRun {
 public:
  TerminalRun(const ProgramFolder& folder, const std::vector<std::string>& args)
  {
    int terminal = -1;
    if (::openpty(&m_master, &terminal, nullptr, nullptr, nullptr) != 0)
      return;
    termios mode{};
    if (::tcgetattr(terminal, &mode) == 0) {
      mode.c_lflag &= ~tcflag_t(ECHO);
      ::tcsetattr(terminal, TCSANOW, &mode);
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> argv = {folder.Program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + folder.Home().string()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
        env.emplace_back(*e);
    std::vector<char*> argp, envp;
    for (std::string& a : argv)
      argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = folder.Cwd().string();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setsid();
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::dup2(terminal, 0);
      ::dup2(terminal, 1);
      ::dup2(terminal, 2);
      if (terminal > 2)
        ::close(terminal);
      ::close(m_master);
      if (::chdir(cwd.c_str()) == 0)
        ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(terminal);
  }
  ~TerminalRun()
  {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0)
      ::close(m_master);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  void Type(const std::string& line)
  {
    const std::string text = line + "\n";
    if (m_master >= 0 && ::write(m_master, text.data(), text.size()) != ssize_t(text.size()))
      ADD_FAILURE() << "could not type " << line;
  }
  // Reads the screen until text shows, at most ms.
  bool WaitFor(const std::string& text, int ms = 30000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (m_screen.find(text) == std::string::npos)
      if (std::chrono::steady_clock::now() >= deadline || !ReadFor(50))
        return m_screen.find(text) != std::string::npos;
    return true;
  }
  // Reads the screen until the program has ended (at most ms); its exit
  // code, -1 when it did not end.
  int Finish(int ms = 30000)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_exited && std::chrono::steady_clock::now() < deadline) {
      // The terminal closes a moment before the program can be waited for.
      if (!ReadFor(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    while (ReadFor(50)) {
    }
    return m_exitCode;
  }
  const std::string& Screen() const { return m_screen; }

 private:
  // Reads what the terminal shows within ms; false once nothing can come.
  bool ReadFor(int ms)
  {
    if (m_master < 0)
      return false;
    pollfd fd{m_master, POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0)
      return !m_exited;
    char buffer[4096];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n <= 0)
      return false;  // EIO: no program holds the terminal any more
    m_screen.append(buffer, size_t(n));
    return true;
  }

  int m_master = -1;
  pid_t m_pid = -1;
  bool m_exited = false;
  int m_exitCode = -1;
  std::string m_screen;
};

}  // namespace paneltest
