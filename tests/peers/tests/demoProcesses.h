// The demo's processes as the demo tests see them: the build tree this test
// program lies in, the tree's peer programs still running for a demo, and
// the wait for a demo's panel while its start makes progress.
#pragma once

#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>

#include <testsupport/waitFor.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace demotest {

// Our own processes running one of the tree's peer programs with their logs
// in the given folder (other tests run the same programs meanwhile).
inline std::vector<std::string> PeersRunning(const std::string& bin, const std::string& logs)
{
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return {"/proc unreadable"};
  while (dirent* entry = ::readdir(proc)) {
    const std::string folder = std::string("/proc/") + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink((folder + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    const std::string exe(target, size_t(n));
    std::string arguments = testsupport::TempFolder::Read(folder + "/cmdline");
    for (char& c : arguments)
      c = c == '\0' ? ' ' : c;
    for (const char* peer : {"/loginpeer", "/mediapeer", "/matrixpeer", "/ivppeer"})
      if (exe == bin + peer && arguments.find(" " + logs + " ") != std::string::npos)
        found.push_back(std::string(entry->d_name) + ":" + arguments);
  }
  ::closedir(proc);
  return found;
}

// Our own processes running the program at this path.
inline std::vector<std::string> ProgramsRunning(const std::string& program)
{
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return {"/proc unreadable"};
  while (dirent* entry = ::readdir(proc)) {
    char target[4096];
    const ssize_t n = ::readlink((std::string("/proc/") + entry->d_name + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, size_t(n)) == program)
      found.push_back(entry->d_name);
  }
  ::closedir(proc);
  return found;
}

// Stops the process with SIGSTOP and waits (at most 10 s) until each of its
// threads has stopped. The signal is taken by one of its threads first,
// which then stops the others: until then, on a loaded machine, another
// thread may still serve a request sent right after the kill.
inline bool StopProcess(pid_t pid)
{
  if (::kill(pid, SIGSTOP) != 0)
    return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return testsupport::WaitFor(
      [&] {
        DIR* folder = ::opendir(tasks.c_str());
        if (folder == nullptr)
          return false;
        bool all = true;
        while (dirent* entry = ::readdir(folder)) {
          if (entry->d_name[0] == '.')
            continue;
          // "tid (name) state ...": the state follows the name's last ')'.
          const std::string stat = testsupport::TempFolder::Read(tasks + "/" + entry->d_name + "/stat");
          const size_t end = stat.rfind(')');
          if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T')
            all = false;
        }
        ::closedir(folder);
        return all;
      },
      10000);
}

// Whether the signal waits in the process, taken by none of its threads
// yet (pending for the process or for its first thread).
inline bool SignalPending(pid_t pid, int signal)
{
  std::istringstream status(testsupport::TempFolder::Read("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    std::string mask;
    if (fields >> key >> mask && (key == "SigPnd:" || key == "ShdPnd:") &&
        ((std::strtoull(mask.c_str(), nullptr, 16) >> (signal - 1)) & 1) != 0)
      return true;
  }
  return false;
}

// The build tree: the folder above this test program's.
inline std::string BuildTree()
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, size_t(n > 0 ? n : 0));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

// The demo folder a test starts scripts/demo.sh in, made ready: removed
// when it is there without the demo's mark, as a demo script from before
// the mark left it (the script would refuse it). A marked folder stays, to
// be made anew by the script.
inline void ClearUnmarkedDemoFolder(const std::string& demo)
{
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(demo, ignored)) &&
      !std::filesystem::is_regular_file(std::filesystem::symlink_status(demo + "/.demo-folder", ignored)))
    std::filesystem::remove_all(demo, ignored);
}

// The CPU time the process has used, with that of the children it has
// waited for, in clock ticks; -1 when it is gone.
inline long long CpuTicks(pid_t pid)
{
  const std::string stat = testsupport::TempFolder::Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(") ");
  if (end == std::string::npos)
    return -1;
  // After the name: state, parent, ..., utime (the 12th), stime, cutime,
  // cstime.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 15 && fields >> field; ++i)
    if (i >= 12)
      ticks += std::atoll(field.c_str());
  return ticks;
}

// How a demo's start went while a test waited for its panel: whether the
// panel said "panel ready", and each step seen with its time, for a
// failure's message.
struct DemoStart {
  bool ready = false;
  std::string steps;
};

// Waits until the panel of the demo that run started (scripts/demo.sh with
// the given demo folder) says "panel ready", for as long as the start makes
// progress: the script's output (its "demo:" lines), the certificates, the
// peers' announcements and logs, the settings files, the panel's log, the
// CPU time the script (its commands included) and the panel use. A demo
// starts on a loaded machine as slowly as that machine lets it, and starts
// the panel, the peers and their certificates as CI builds them (with
// sanitizers): it fails when nothing moved for silenceMs, after boundMs in
// all, or when the script ended. Consumes the output up to "panel ready",
// as ChildProcess::WaitFor does.
inline DemoStart AwaitDemoPanel(testsupport::ChildProcess& run, const std::string& demo, int silenceMs = 60000,
                                int boundMs = 150000)
{
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  auto seconds = [&began](Clock::time_point at) {
    char text[32];
    std::snprintf(text, sizeof text, "%6.1f s", std::chrono::duration<double>(at - began).count());
    return std::string(text);
  };
  const std::vector<std::string> files = {"logs/openssl.log",
                                          "pki/server.crt",
                                          "logs/matrixpeer.out",
                                          "logs/loginpeer.out",
                                          "logs/ivppeer.out",
                                          "logs/mediapeer.out",
                                          "logs/matrixpeer.log",
                                          "logs/loginpeer.log",
                                          "logs/ivppeer.log",
                                          "logs/mediapeer.log",
                                          "config/Sonvera/softpanel.ini",
                                          "config/Sonvera/trunkhost.ini",
                                          "config/Sonvera/softpanellog",
                                          "config/Sonvera/softpanellog/softpanel.log",
                                          "config/Sonvera/softpanellog/softpanelerr.log"};
  std::vector<std::string> seen;  // the steps, in the order they came
  std::vector<bool> fileSeen(files.size(), false);
  size_t linesSeen = 0;
  bool panelSeen = false;
  std::string last;
  Clock::time_point moved = began;
  DemoStart start;
  for (;;) {
    const Clock::time_point asked = Clock::now();
    if (run.WaitFor("panel ready", 500)) {
      start.ready = true;
      return start;
    }
    const Clock::time_point now = Clock::now();
    // What the start has done so far.
    const std::string output = run.Output();
    std::string state = std::to_string(output.size());
    std::istringstream lines(output);
    std::string line;
    for (size_t n = 0; std::getline(lines, line); ++n)
      if (n >= linesSeen && lines.good()) {
        linesSeen = n + 1;
        if (line.rfind("demo:", 0) == 0)
          seen.push_back(seconds(now) + "  " + line);
      }
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat info {};
      const std::string path = demo + "/" + files[i];
      const bool there = ::stat(path.c_str(), &info) == 0;
      state += " " + (there ? std::to_string(info.st_size) : "-");
      if (there && !fileSeen[i] && (S_ISDIR(info.st_mode) || info.st_size > 0)) {
        fileSeen[i] = true;
        std::string first = S_ISDIR(info.st_mode) ? "made" : testsupport::TempFolder::Read(path);
        first = first.substr(0, std::min(first.find('\n'), size_t(80)));
        seen.push_back(seconds(now) + "  " + files[i] + ": " + first);
      }
    }
    const std::vector<std::string> panels = ProgramsRunning(demo + "/keystation");
    if (!panels.empty() && !panelSeen) {
      panelSeen = true;
      seen.push_back(seconds(now) + "  the panel runs (PID " + panels.front() + ")");
    }
    state += " " + std::to_string(CpuTicks(run.Pid()));
    for (const std::string& panel : panels)
      state += " " + std::to_string(CpuTicks(pid_t(std::atoi(panel.c_str()))));
    if (state != last) {
      last = state;
      moved = now;
    }
    std::string why;
    if (!run.IsRunning())
      why = "the script ended";
    else if (now - moved > std::chrono::milliseconds(silenceMs))
      why = "nothing moved for " + std::to_string(silenceMs / 1000) + " s";
    else if (now - began > std::chrono::milliseconds(boundMs))
      why = "still starting after " + std::to_string(boundMs / 1000) + " s";
    if (!why.empty()) {
      start.steps = "the demo's start, from the wait's start:\n";
      for (const std::string& step : seen)
        start.steps += step + "\n";
      start.steps += seconds(moved) + "  the last progress\n" + seconds(now) + "  no \"panel ready\": " + why + "\n";
      return start;
    }
    // An output that has ended answers at once.
    if (Clock::now() - asked < std::chrono::milliseconds(100))
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

}  // namespace demotest
