// The demo's processes as the demo tests see them: the build tree this test
// program lies in, and the tree's peer programs still running for a demo.
#pragma once

#include <testsupport/soapPeers.h>

#include <testsupport/waitFor.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <string>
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

// The build tree: the folder above this test program's.
inline std::string BuildTree()
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, size_t(n > 0 ? n : 0));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

}  // namespace demotest
