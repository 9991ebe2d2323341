// bench-link: ks_core
// The panel program at rest: the CPU an idle `keystation --uitxt` uses over
// a measuring period, against a bare process with as many threads, each
// woken as often as its counterpart in keystation (voluntary and involuntary
// context switches per thread, read from /proc), doing nothing else.
// Goal: keystation / bare <= 2.
//
// The period is 60 s; KS_BENCH_IDLE_SECONDS shortens it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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

namespace {

namespace fs = std::filesystem;

int IdleSeconds()
{
  const char* value = std::getenv("KS_BENCH_IDLE_SECONDS");
  const int seconds = value != nullptr ? std::atoi(value) : 60;
  return seconds > 0 ? seconds : 60;
}

// CPU time of a process in clock ticks (user + system), from /proc/<pid>/stat.
long ProcessCpuTicks(pid_t pid)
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
std::vector<long> ThreadSwitches(pid_t pid)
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

struct IdleRun {
  double cpuSeconds = 0;
  std::vector<double> wakeRates;  // per thread, per second
};

// Starts keystation --uitxt from a program folder of its own with its own
// HOME, waits until its panel is ready, and measures it at rest.
IdleRun MeasureIdleKeystation(int seconds)
{
  IdleRun run;
  char pattern[] = "/tmp/ks_bench_idle_XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "prog");
  fs::create_directories(root / "home");
  fs::copy_file(KS_KEYSTATION_PATH, root / "prog" / "keystation");
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return run;
  const std::string program = (root / "prog" / "keystation").string();
  const std::string home = "HOME=" + (root / "home").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(in[1]);
    ::close(out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--uitxt"), nullptr};
    char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.find("panel ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
      if (n <= 0)
        break;
      output.append(buffer, static_cast<size_t>(n));
    }
  }
  // Let start-up settle, then measure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long cpu0 = ProcessCpuTicks(pid);
  const std::vector<long> switches0 = ThreadSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long cpu1 = ProcessCpuTicks(pid);
  const std::vector<long> switches1 = ThreadSwitches(pid);
  run.cpuSeconds = static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < switches1.size() && i < switches0.size(); ++i)
    run.wakeRates.push_back(static_cast<double>(switches1[i] - switches0[i]) / seconds);
  if (::write(in[1], "quit\n", 5) < 0) {
    // the program may be gone already
  }
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  std::error_code error;
  fs::remove_all(root, error);
  return run;
}

// A bare process with one thread per rate, each waking that often and
// doing nothing else; its CPU time over the same period.
double MeasureBareWakers(const std::vector<double>& wakeRates, int seconds)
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

void BM_IdleKeystationCpu(benchmark::State& state)
{
  const int seconds = IdleSeconds();
  IdleRun keystation;
  double bare = 0;
  for (auto _ : state) {
    keystation = MeasureIdleKeystation(seconds);
    bare = MeasureBareWakers(keystation.wakeRates, seconds);
  }
  double wakes = 0;
  for (double rate : keystation.wakeRates)
    wakes += rate;
  state.counters["threads"] = static_cast<double>(keystation.wakeRates.size());
  state.counters["wakes_per_s"] = wakes;
  state.counters["keystation_cpu_s"] = keystation.cpuSeconds;
  state.counters["bare_cpu_s"] = bare;
  // A bare process can use too little CPU for the clock tick: one tick then.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  state.counters["ratio"] = keystation.cpuSeconds / std::max(bare, tick);
}

}  // namespace

BENCHMARK(BM_IdleKeystationCpu)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
