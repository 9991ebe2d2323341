// bench-link: th_tasks th_host th_task th_portaudio th_core th_ivp platform_os basekit ptlib nubra ks_peer_ivp ks_peer_login ks_testsupport_process ks_testsupport_soap
// The trunk host program's connections, each run against a bare baseline
// in the same run; the CPU is always that of a child process (utime +
// stime from /proc/<pid>/stat over the measured time), as a share of one
// core; the label gives each thread's share, largest first (the threads
// have no names).
//
// The machine is shared and its load changes from one minute to the next,
// so each program and its baseline run side by side and are measured over
// the same window.
//
// Load64: the real "trunkhost" program (a child in its own -w folder, the
// file back end with 64 capture and 64 playback ports) with 64 connections
// made over its interface-control service to the IVP peer (in this
// process), each routed to its own file port both ways, so a tone goes to
// the peer and its echo is recorded. Beside it the same engine, media path
// and file back end carrying 64 calls to the same peer without the
// application (no tasks, SOAP, data links or presence): this program run
// again as a child ("--bare-calls") on a plain IVPManager and the file back
// end, in a folder of its own. Goals: the program's CPU at most 1.2x the
// bare one's, and under 25 % of one core. The program does not expose its
// scheduler passes (no counter and no log line of a long pass), so passes
// over 3 ms are not counted.
//
// Idle: the program with the file back end and no connection, against this
// program as a child ("--bare-scheduler") running only basekit's 3 ms
// scheduler loop. Goal: at most 2x.
//
// Each measurement lasts 30 s unless "--seconds=N" says otherwise.
#include "../trunkhost/core/process/tests/connectionNetwork.h"

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/ivp/ivpConnection.h>
#include <trunkhost/ivp/ivpManager.h>
#include <trunkhost/portaudio/trunkhostAudioManager.h>
#include <trunkhost/task/trunkhostTask.h>

#include <trunkhost/trunkhostConfig.h>

#include <basekit/fcScheduler.h>

#include <ptlib/config.h>
#include <ptlib/tsamutex.h>

#include <benchmark/benchmark.h>

#include "benchStats.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kConnections = 64;
constexpr int kSetUpMs = 60000;
// After the routes are set, before the measurement: the streams open and
// the jitter buffers fill.
constexpr int kSettleMs = 2000;

int g_seconds = 30;

std::string SelfPath()
{
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  return std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
}

/// User plus system CPU ticks in a /proc stat file, or -1.
long long CpuTicks(const std::string& statPath)
{
  std::ifstream file(statPath);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  // After the command's ")": state is field 3, utime 14, stime 15.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index == 14 || index == 15)
      ticks += std::strtoll(field.c_str(), nullptr, 10);
  return ticks;
}

/// The CPU ticks of each live thread of a process.
std::map<std::string, long long> ThreadTicks(pid_t pid)
{
  std::map<std::string, long long> ticks;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.')
        ticks[entry->d_name] = CpuTicks(tasks + "/" + entry->d_name + "/stat");
    ::closedir(dir);
  }
  return ticks;
}

struct CpuShare {
  double percent = -1;  // of one core, the whole process
  std::string threads;  // each thread's share, largest first
};

/// The CPU of each process over the same g_seconds, as a percentage of
/// one core, and the share of each thread that lived through the
/// measurement.
std::vector<CpuShare> MeasureCpu(const std::vector<pid_t>& pids)
{
  const double tick = double(::sysconf(_SC_CLK_TCK));
  const auto stat = [](pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; };
  const auto start = std::chrono::steady_clock::now();
  std::vector<long long> before;
  std::vector<std::map<std::string, long long>> threadsBefore;
  for (pid_t pid : pids) {
    before.push_back(CpuTicks(stat(pid)));
    threadsBefore.push_back(ThreadTicks(pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
  std::vector<long long> after;
  std::vector<std::map<std::string, long long>> threadsAfter;
  for (pid_t pid : pids) {
    after.push_back(CpuTicks(stat(pid)));
    threadsAfter.push_back(ThreadTicks(pid));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<CpuShare> shares(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    if (before[i] < 0 || after[i] < 0)
      continue;
    shares[i].percent = double(after[i] - before[i]) / tick / wall * 100;
    std::vector<double> percents;
    for (const auto& [tid, ticks] : threadsAfter[i]) {
      const auto it = threadsBefore[i].find(tid);
      if (it != threadsBefore[i].end())
        percents.push_back(double(ticks - it->second) / tick / wall * 100);
    }
    std::sort(percents.rbegin(), percents.rend());
    char text[32];
    for (double percent : percents) {
      std::snprintf(text, sizeof(text), "%s%.1f", shares[i].threads.empty() ? "" : " ", percent);
      shares[i].threads += text;
    }
  }
  return shares;
}

/// The 64 playback ports whose recording carries the tone.
int PortsWithTone(const std::function<std::string(int)>& recording)
{
  int heard = 0;
  for (int port = 0; port < kConnections; ++port)
    if (thnet::Measure(recording(port), thnet::kToneHz, 300).toneShare > 0.5)
      ++heard;
  return heard;
}

/// The folder of a bare child: the same audio settings and tone files as the
/// program's.
bool WriteBareFolder(const testsupport::TempFolder& folder)
{
  const std::string ini =
      "[Settings]\ntraceLevel=1\n[Connection]\nencryption=1\n[Audio]\naudioManagerType=1\n"
      "nbrInputFileChannels=" +
      std::to_string(kConnections) + "\nnbrOutputFileChannels=" + std::to_string(kConnections) +
      "\ninputFile=tone.wav\noutputFile=heard.wav\n";
  if (!testsupport::TempFolder::Write(folder.File("trunkhost.ini"), ini))
    return false;
  const std::string tone = testsupport::WavBytes(
      thnet::kDriverRate, 1,
      testsupport::ToneSamples(thnet::kDriverRate, thnet::kToneHz, size_t(thnet::kDriverRate), 6000), false);
  for (int port = 0; port < kConnections; ++port)
    if (!testsupport::TempFolder::Write(folder.File("tone" + std::to_string(port + 1) + ".wav"), tone))
      return false;
  return true;
}

/// Reports both processes' shares and keeps them for the ratio.
void Report(benchmark::State& state, const std::vector<CpuShare>& shares, const std::string& figure)
{
  state.counters["program_cpu_percent"] = shares[0].percent;
  state.counters["bare_cpu_percent"] = shares[1].percent;
  RunFigures()[figure + " program"] = shares[0].percent;
  RunFigures()[figure + " bare"] = shares[1].percent;
  state.SetLabel("thread shares: program " + shares[0].threads + ", bare " + shares[1].threads);
}

// ---- 64 connections ----------------------------------------------------------------------

void BM_Load64(benchmark::State& state)
{
  thnet::NetworkOptions options;
  options.traceLevel = 1;  // the program's own default
  options.ports = kConnections;
  thnet::Network net(options);
  if (!net.Start()) {
    state.SkipWithError("the trunk host or a peer did not start");
    return;
  }
  std::vector<int> ids;
  for (int i = 0; i < kConnections; ++i) {
    const int id = net.CreateNoAuth("panel" + std::to_string(i), uint32_t(1000 + i));
    if (id < 0) {
      state.SkipWithError("a connection was refused");
      return;
    }
    ids.push_back(id);
  }
  for (int id : ids)
    if (!net.WaitForStatus(id, thnet::kStatusInCall, kSetUpMs)) {
      state.SkipWithError(("a connection did not reach its call\n" + net.LogTail()).c_str());
      return;
    }
  for (int i = 0; i < kConnections; ++i)
    if (!net.Route(ids[size_t(i)], i, 1) || !net.Route(ids[size_t(i)], i, 2)) {
      state.SkipWithError("a route was refused");
      return;
    }

  testsupport::TempFolder folder;
  testsupport::ChildProcess bare;
  if (!WriteBareFolder(folder) ||
      !bare.Start({.argv = {SelfPath(), "--bare-calls", thnet::kHost, std::to_string(net.Peer().Port()),
                            std::to_string(kConnections)},
                   .workingFolder = folder.Path()})) {
    state.SkipWithError("the bare child did not start");
    return;
  }
  if (!bare.WaitForAnywhere("routed", kSetUpMs)) {
    state.SkipWithError(("the bare calls were not set up\n" + bare.Output() + bare.ErrorOutput()).c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  for (auto _ : state)
    Report(state, MeasureCpu({net.Child().Pid(), bare.Pid()}), "load");
  state.counters["peer_live_calls"] = double(net.Peer().LiveCalls());
  state.counters["program_ports_with_tone"] = PortsWithTone([&](int port) {
    return testsupport::TempFolder::Read(net.Folder().File("heard" + std::to_string(port + 1) + ".wav"));
  });
  state.counters["bare_ports_with_tone"] = PortsWithTone([&](int port) {
    return testsupport::TempFolder::Read(folder.File("heard" + std::to_string(port + 1) + ".wav"));
  });
}
BENCHMARK(BM_Load64)->Iterations(1)->Unit(benchmark::kSecond);

// ---- idle -------------------------------------------------------------------------------

void BM_Idle(benchmark::State& state)
{
  thnet::NetworkOptions options;
  options.traceLevel = 1;
  thnet::Network net(options);
  if (!net.Start()) {
    state.SkipWithError("the trunk host or a peer did not start");
    return;
  }
  testsupport::ChildProcess bare;
  if (!bare.Start({.argv = {SelfPath(), "--bare-scheduler"}})) {
    state.SkipWithError("the bare child did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  for (auto _ : state)
    Report(state, MeasureCpu({net.Child().Pid(), bare.Pid()}), "idle");
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the bare children ------------------------------------------------------------------

/// A plain manager that notes each answered call's remote key.
class BareManager : public IVPManager {
 public:
  void OnConnected(IVPConnection* connection) override
  {
    {
      TsaLockGuard hold(m_lock);
      m_keys.push_back(connection->GetRemoteAddressKey());
    }
    IVPManager::OnConnected(connection);
  }
  std::vector<uint64_t> Keys()
  {
    TsaLockGuard hold(m_lock);
    return m_keys;
  }

 private:
  TsaMutex m_lock;
  std::vector<uint64_t> m_keys TSA_GUARDED_BY(m_lock);
};

/// Places count calls to host:port with the trunk host's call parameters,
/// routes call i to file port i both ways, says "routed" and runs until
/// killed.
int RunBareCalls(const std::string& host, uint16_t port, int count)
{
  PConfig config(PString("trunkhost.ini"), PString("Settings"));
  TrunkhostConfig::Instance().Attach(&config);
  const TrunkhostConfig& settings = TrunkhostConfig::Instance();
  TrunkhostAudioManager* audio = TrunkhostAudioManager::Create();
  auto* manager = new BareManager();
  IVPManager::SetInstance(manager);
  FCScheduler::Instance().Restart();
  manager->SetPort(uint16_t(testsupport::FreePort(SOCK_DGRAM)));
  if (audio == nullptr || !manager->Start(audio)) {
    std::printf("the engine did not start\n");
    return 1;
  }
  FCScheduler::Instance().SetSchedulerIntervalInMs(3);

  TrunkhostCodecFrame frame;
  if (!TrunkhostIvpManager::CodecFrame(settings.GetCodec(), settings.GetCodecSamplingRate(),
                                       settings.GetCodecFrameDuration(), &frame)) {
    std::printf("no codec frame\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    IVPConnectionParameters parameters;
    parameters.userId = uint32_t(1000 + i);
    parameters.userName = TrunkhostIvpManager::Destination(ConnectionType_NoLogin, "panel" + std::to_string(i),
                                                           static_cast<const char*>(TrunkhostConfig::GetVersion('_')));
    parameters.remoteHost = host;
    parameters.remotePort = port;
    parameters.encryption = settings.GetEncryption() != 0 ? 1 : 0;
    parameters.protectionLevel = uint8_t(settings.GetLossProtectionLevel());
    parameters.callingName = "trunkhost";
    parameters.key = thnet::kNoLoginKey;
    parameters.format = uint16_t(settings.GetCodec());
    parameters.samplingRate = uint16_t(settings.GetCodecSamplingRate());
    parameters.provisioning[0] = frame.frameSize;
    parameters.provisioning[1] = frame.frameTime;
    parameters.provisioning[2] = frame.framesPerPacket;
    // Before the IVP thread runs: placed on this thread alone.
    if (manager->MakeCall(parameters, 0) == nullptr) {
      std::printf("call %d not placed\n", i);
      return 1;
    }
  }
  std::thread ivp([manager] { manager->RunScheduler(); });
  if (!thnet::Poll([&] { return manager->Keys().size() == size_t(count); }, kSetUpMs)) {
    std::printf("%zu of %d calls answered\n", manager->Keys().size(), count);
    std::fflush(stdout);
    ivp.join();
    return 1;
  }
  const std::vector<uint64_t> keys = manager->Keys();
  for (int i = 0; i < count; ++i)
    for (bool playback : {false, true})
      if (!audio->SetConnectionAudioRoute(keys[size_t(i)], 0, 1, 1, i, playback, 100))
        std::printf("route %d %s refused\n", i, playback ? "playback" : "capture");
  std::printf("routed\n");
  std::fflush(stdout);
  ivp.join();  // until killed
  return 0;
}

/// Only basekit's scheduler loop at 3 ms, until killed.
int RunBareScheduler()
{
  FCScheduler& scheduler = FCScheduler::Instance();
  scheduler.Restart();
  scheduler.SetSchedulerIntervalInMs(3);
  scheduler.Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 5 && std::strcmp(argv[1], "--bare-calls") == 0)
    return RunBareCalls(argv[2], uint16_t(std::atoi(argv[3])), std::atoi(argv[4]));
  if (argc == 2 && std::strcmp(argv[1], "--bare-scheduler") == 0)
    return RunBareScheduler();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      const int seconds = std::atoi(argv[i] + 10);
      g_seconds = seconds > 0 ? seconds : g_seconds;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nProgram / bare baseline, side by side over the same %d s:\n", g_seconds);
  PrintRatio("64 connections, CPU % of a core", "load program", "load bare");
  PrintRatio("idle, CPU % of a core", "idle program", "idle bare");
  std::printf("Scheduler passes over 3 ms: not exposed by the trunk host (no counter, no log line).\n");
  return 0;
}
