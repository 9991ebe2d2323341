// CPU of a process at rest against a bare process that only wakes: the CPU
// time of a process (user + system), the context switches of each of its
// threads, and a bare process with one thread per given wake rate, each
// sleeping between wakes and doing nothing else.
#pragma once

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace idle {

// CPU time of a process in clock ticks (user + system), from /proc/<pid>/stat.
inline long ProcessCpuTicks(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14)
      utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// Context switches (voluntary + involuntary) of each thread of a process.
inline std::vector<long> ThreadSwitches(pid_t pid)
{
  std::vector<long> switches;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return switches;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    long total = 0;
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.substr(line.find(':') + 1).c_str());
    switches.push_back(total);
  }
  ::closedir(dir);
  return switches;
}

struct Run {
  double cpuSeconds = 0;
  std::vector<double> wakeRates;  // per thread, per second
};

// Measures a running process over the given seconds.
inline Run Measure(pid_t pid, int seconds)
{
  Run run;
  const long cpu0 = ProcessCpuTicks(pid);
  const std::vector<long> switches0 = ThreadSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long cpu1 = ProcessCpuTicks(pid);
  const std::vector<long> switches1 = ThreadSwitches(pid);
  run.cpuSeconds = static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < switches1.size() && i < switches0.size(); ++i)
    run.wakeRates.push_back(static_cast<double>(switches1[i] - switches0[i]) / seconds);
  return run;
}

// A bare process with one thread per rate, each waking that often and
// doing nothing else; its CPU time over the same period.
inline double MeasureBareWakers(const std::vector<double>& wakeRates, int seconds)
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 1; i < wakeRates.size(); ++i) {
      const double rate = wakeRates[i];
      threads.emplace_back([rate, &stop] {
        const auto period =
            rate > 0.01 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(3600);
        while (!stop.load())
          std::this_thread::sleep_for(period);
      });
    }
    const double mainRate = wakeRates.empty() ? 0 : wakeRates[0];
    const auto period =
        mainRate > 0.01 ? std::chrono::duration<double>(1.0 / mainRate) : std::chrono::duration<double>(0.5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 4);
    while (std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(period);
    ::_exit(0);  // the wakers end with the process
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long cpu0 = ProcessCpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long cpu1 = ProcessCpuTicks(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The counters of a program measured at rest against its bare baseline: its
// threads, their wakes per second, its CPU (under cpuName), the baseline's
// CPU and their ratio.
inline void SetCounters(benchmark::State& state, const Run& run, const char* cpuName, double bare)
{
  double wakes = 0;
  for (double rate : run.wakeRates)
    wakes += rate;
  state.counters["threads"] = static_cast<double>(run.wakeRates.size());
  state.counters["wakes_per_s"] = wakes;
  state.counters[cpuName] = run.cpuSeconds;
  state.counters["bare_cpu_s"] = bare;
  // A bare process can use too little CPU for the clock tick: one tick then.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  state.counters["ratio"] = run.cpuSeconds / std::max(bare, tick);
}

}  // namespace idle
