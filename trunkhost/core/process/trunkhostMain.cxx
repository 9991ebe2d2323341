// trunkhost: the trunk host program. Start-up reads the options, opens the
// log and the settings in the per-user folder, sets up the error framework
// and the logger, and then hands the main thread to the manager's task loop
// until the loop ends (a shutdown request or the keep-alive time-out).
#include <trunkhost/manager/trunkhostManager.h>

#include <trunkhost/ivp/host/trunkhostIvpManager.h>
#include <trunkhost/portaudio/portAudioInfoManager.h>
#include <trunkhost/presence/host/trunkhostPresence.h>
#include <trunkhost/tasks/trunkhostTaskProcessor.h>
#include <trunkhost/trunkhostConfig.h>

#include <platform/os.h>
#include <platform/stopSignals.h>

#include <basekit/fcLogText.h>
#include <basekit/fcLogger.h>
#include <basekit/fcSettingsReport.h>
#include <basekit/fcThrowable.h>

#include <ptlib/args.h>
#include <ptlib/config.h>
#include <ptlib/pprocess.h>
#include <ptlib/tsamutex.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr const char* kOptionSpec = "w-workingdir:k-keepalive:d-devices.h-help.";
constexpr const char* kFolderName = "/Sonvera";

void PrintUsage()
{
  std::printf("Usage: trunkhostd [OPTIONS] \n");
  std::printf("\t-w --workingdir Start using working directory\n");
  std::printf("\t-k --keepalive Start using Expected Master keep Alive\n");
  std::printf("\t-d -devices Dont Start and list Audio Manager Devices\n");
  std::printf("\t-h --help. Dont' Start and print this\n");
  std::fflush(stdout);
}

/// The logger's level mask for a trace level: bits 0 to L.
unsigned TraceMask(int32_t level)
{
  if (level < 0)
    return 0;
  if (level >= 31)
    return 0xFFFFFFFFu;
  return (1u << (level + 1)) - 1u;
}

/// A decimal keep-alive; anything that is not a whole number reads as 0.
int KeepAliveSeconds(const PString& text)
{
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno != 0 || value > INT_MAX || value < INT_MIN)
    return 0;
  return int(value);
}

/// The per-user folder: the -w value, else the user's configuration folder
/// with the program's folder name; created when missing. Empty (with one
/// line on standard error) when there is none or it cannot be made.
std::string UserFolder(const PArgList& args)
{
  std::string folder;
  if (args.HasOption('w'))
    folder = args.GetOptionString('w').c_str();
  if (folder.empty()) {
    const std::string base = PlatformOS::GetUserConfigFolder();
    if (base.empty()) {
      std::fprintf(stderr, "trunkhost: no user folder; running on default settings without log and ini files\n");
      return std::string();
    }
    folder = base + kFolderName;
  }
  if (!PlatformOS::DirectoryExists(folder) && !PlatformOS::MakeDirectories(folder, 0700)) {
    std::fprintf(stderr, "trunkhost: cannot create folder %s; running on default settings without log and ini files\n",
                 folder.c_str());
    return std::string();
  }
  return folder;
}

/// After the log was opened: a log file that could not be opened is named
/// on standard error with the reason (the lines then go to standard error
/// only).
void SayWhenTheLogIsNotOpen(const std::string& logPath)
{
  const std::fstream* log = FCThrowableLogger::Instance().GetLogFilestream();
  if (log != nullptr && log->is_open())
    return;
  // The stream keeps no reason: the same open, tried again, tells it.
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0)
    ::close(fd);
  std::fprintf(stderr, "trunkhost: cannot open the log file %s: %s; logging to standard error only\n", logPath.c_str(),
               error != 0 ? std::strerror(error) : "it cannot be written");
}

/// What each stop signal does (the watch tells how it arrived):
/// - the first takes the path of a stop request while the task loop runs
///   (every call is hung up first), and joins the stop once one is under
///   way (a stop request, the keep-alive time-out, the loop ended); before
///   the manager exists it ends the program at once, as there is nothing
///   to stop yet;
/// - one within the one-event window after the first belongs to the same
///   event (the two hang-ups of a closed terminal) and is only logged;
/// - one after that window ends the program at once with 128 + the signal,
///   at any point until the program's last line.
/// The manager is reached only between Attach and Detach, under the lock,
/// so no signal reaches it once it is being stopped and deleted.
class StopSignalTarget {
 public:
  void Attach(TrunkhostManager& manager)
  {
    TsaLockGuard hold(m_lock);
    m_manager = &manager;
    m_phase = Phase::Running;
  }
  void Detach()
  {
    TsaLockGuard hold(m_lock);
    m_manager = nullptr;
    m_phase = Phase::Ending;
  }

  void Take(const PlatformOS::StopSignal& taken)
  {
    static const PlatformOS::StopSignalEnd end("Trunkhost", "Trunkhost: ");
    if (!end.IsFirstStop(taken))
      return;
    Phase phase;
    {
      TsaLockGuard hold(m_lock);
      phase = m_phase;
      if (m_manager != nullptr)
        m_manager->RequestStopBySignal(taken.signal);
    }
    if (phase == Phase::Starting)
      end.EndAtOnce(taken, "before the start completed");
    if (phase == Phase::Ending)
      FCLOG(2,
            "Trunkhost: signal " << PlatformOS::StopSignalName(taken.signal)
                                 << " while the program ends; the stop goes on");
  }

 private:
  enum class Phase { Starting, Running, Ending };

  TsaMutex m_lock;
  TrunkhostManager* m_manager TSA_GUARDED_BY(m_lock) = nullptr;
  Phase m_phase TSA_GUARDED_BY(m_lock) = Phase::Starting;
};

class TrunkhostProcess : public PProcess {
  PCLASSINFO(TrunkhostProcess, PProcess)

 public:
  TrunkhostProcess(int argc, char** argv)
      : PProcess("Marve-Nor", "trunkhost", 2, 7, BetaCode, 1), m_argc(argc), m_argv(argv)
  {}

  void Main() override;

 private:
  void Run();

  int m_argc;
  char** m_argv;
};

void TrunkhostProcess::Main()
{
  try {
    Run();
    return;
  } catch (FCErrorFrameworkEx& error) {
    std::cerr << error << std::endl;
  } catch (FCThrowable& throwable) {
    FCThrowableHandler::Instance().HandleThrowable(throwable);
  } catch (...) {
    FCThrowable unexpected("../src/core/main", 356, "TrunkhostProcess::Main");
    unexpected << "Unexpected Exception";
    FCThrowableHandler::Instance().HandleThrowable(unexpected);
  }
  // Threads may still use the singletons: end without the static
  // destructors, after a bounded stop of those threads.
  TrunkhostManager::ExitProcessNow(0);
}

void TrunkhostProcess::Run()
{
  // SIGTERM, SIGINT and SIGHUP are taken before any other thread starts.
  // The target outlives the watch, which calls it.
  StopSignalTarget target;
  PlatformOS::StopSignalWatch stopSignals;
  const bool watching = stopSignals.Start([&target](const PlatformOS::StopSignal& taken) { target.Take(taken); });
  PArgList args(m_argc, m_argv, kOptionSpec);
  const std::string folder = UserFolder(args);
  const std::string logPath = folder.empty() ? std::string() : folder + "/trunkhost.log";
  const std::string iniPath = folder.empty() ? std::string() : folder + "/trunkhost.ini";

  std::unique_ptr<PConfig> settings;
  if (!folder.empty()) {
    settings = std::make_unique<PConfig>(PString(iniPath), PString("Settings"));
    TrunkhostConfig::Instance().Attach(settings.get());
  }
  TrunkhostConfig& config = TrunkhostConfig::Instance();
  const int32_t traceFileSize = config.GetThrowFileMaxSize();
  const int32_t traceFileCount = config.GetThrowFileCount();
  FCErrorFramework::Instance().Init(1, logPath.empty() ? nullptr : logPath.c_str(), FCErrorFramework::FCLogFormatText,
                                    traceFileSize, traceFileCount, FCErrorFramework::FCDialogStdErr);
  if (!logPath.empty())
    SayWhenTheLogIsNotOpen(logPath);

  FCLogger& logger = FCLogger::Instance(0);
  logger.Init();
  logger.SetLevel(3u);
  logger.SetNonThreaded();
  logger.Start();

  const int32_t traceLevel = config.GetTraceLevel();
  FCTrace::Instance().SetLevel(traceLevel < 0 ? 0u : unsigned(traceLevel));
  const unsigned mask = TraceMask(traceLevel);
  FCLOG(2, "Setting Logger Trace Level to " << std::hex << mask << std::dec);
  FCLogger::Instance(0).SetLevel(mask);
  FCLogger::Instance(1).SetLevel(mask);
  // What reading the settings found before the log was open: a file that
  // cannot be read, keys written twice, copies of cut-short writes removed.
  if (settings != nullptr)
    FCLogSettingsFileReport(*settings, "", &TrunkhostConfig::IsSecretKey);

  if (args.HasParseError())
    FCLOG(2, "Trunkhost::Main ignoring options: " << FCEscapeControls(args.GetParseError().View()));

  if (args.HasOption('d')) {
    PortAudioInfoManager::Instance().PrintHostInfo();
    std::fflush(nullptr);
    TrunkhostConfig::Instance().Attach(nullptr);
    return;
  }

  FCLOG(2,
        "Trunkhost::Main Starting "
            << "\n\tconfigFilePath= " << FCEscapeControls(iniPath) << "\n\tlogFilePath= " << FCEscapeControls(logPath)
            << "\n\ttraceLevel= " << traceLevel << "\n\ttraceFileSize= " << traceFileSize
            << "\n\ttraceFileCount= " << traceFileCount);

  int keepAlive = 0;
  if (args.HasOption('k')) {
    keepAlive = KeepAliveSeconds(args.GetOptionString('k'));
    // Asked for, yet off: an operator who typed it learns why the program
    // does not end by itself.
    if (keepAlive <= 0)
      FCLOG(2,
            "Trunkhost::Main keep-alive '" << FCEscapeControls(args.GetOptionString('k').c_str())
                                           << "' (-k) is not a whole number of seconds above 0: no inactivity "
                                              "time-out, the program runs until it is told to stop");
  }
  FCLOG(4, "KeepAlive=" << keepAlive);

  if (args.HasOption('h'))
    PrintUsage();

  // The task steps (with the log-in client) go once the task loop has ended
  // and before the manager's tasks do: a log-in thread still running is
  // waited for first, before the program's last line.
  auto processor = std::make_unique<TrunkhostTaskProcessor>();
  TrunkhostManagerSeams seams;
  seams.programFolder = folder;
  seams.processTask = [steps = processor.get()](TrunkhostManager& owner, TrunkhostTask& task) {
    return steps->ProcessTask(owner, task);
  };
  seams.makeIvpManager = []() -> IVPManager* { return new TrunkhostIvpManager(); };
  seams.createPresence = [] { CTrunkhostPresence::CreateInstance(); };
  TrunkhostManager::SetSeams(seams);
  TrunkhostManager& manager = TrunkhostManager::Instance();
  if (!watching)
    FCLOG(2, "Trunkhost::Main SIGTERM, SIGINT and SIGHUP not watched: they end the program without its stop");
  target.Attach(manager);
  manager.Init(keepAlive);
  manager.Start();
  // The task loop has ended: a first stop signal from here on joins the
  // stop, and no signal reaches the manager, which goes below.
  target.Detach();
  manager.Stop();
  manager.Wait();
  // The log-in client goes first (waiting for a log-in still under way), so
  // its last lines come before the program's last line.
  processor.reset();
  const std::string end = manager.DescribeEnd();
  TrunkhostManager::DeleteInstance();
  TrunkhostManager::SetSeams(TrunkhostManagerSeams());
  FCLOG(2, "Trunkhost::Main ending: " << end);
  // A second stop signal ends the program at once up to here.
  stopSignals.Stop();
  TrunkhostConfig::Instance().Attach(nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
  static TrunkhostProcess* process = new TrunkhostProcess(argc, argv);
  process->Main();
  return 0;
}
