// The panel program's process main routine.
#include <keystation/panel/pelmarinProcess.h>

#include <keystation/panel/panelDataEndPoint.h>
#include <keystation/panel/panelOptions.h>
#include <keystation/panel/panelStopSignals.h>
#include <keystation/panel/softPanel.h>

#include <keystation/config.h>
#include <mediaengine/pelmarinOpalManager.h>
#include <mediaengine/soundDeviceLister.h>
#include <platform/os.h>
#include <platform/process.h>
#include <platform/stopSignals.h>

#include <basekit/fcLogger.h>
#include <basekit/fcSettingsReport.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcTimer.h>
#include <ptlib/args.h>
#include <ptlib/config.h>
#include <ptlib/thread.h>
#include <ptlib/trace.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

PelmarinProcess::PelmarinProcess(int argc, char** argv) : PProcess("Ostravel", "softpanel", 1, 10, ReleaseCode, 1)
{
  for (int i = 1; i < argc && argv != nullptr; ++i)
    if (argv[i] != nullptr)
      m_args.AppendString(argv[i]);
}

PelmarinProcess::~PelmarinProcess()
{
  FCLOG(4, "[PelmarinProcess]Destructor");
}

unsigned PelmarinProcess::PTraceLevelFor(int traceLevel)
{
  if (traceLevel <= 1)
    return 0;
  if (traceLevel <= 3)
    return static_cast<unsigned>(traceLevel - 1);
  if (traceLevel <= 6)
    return 3;
  if (traceLevel <= 8)
    return static_cast<unsigned>(traceLevel - 2);
  return static_cast<unsigned>(traceLevel - 1);
}

unsigned PelmarinProcess::LoggerMaskFor(int traceLevel)
{
  if (traceLevel < 0)
    return 0;
  if (traceLevel >= 31)
    return 0xFFFFFFFFu;
  return (1u << (traceLevel + 1)) - 1;
}

void PelmarinProcess::RaisePriority()
{
  // Best effort: raising needs CAP_SYS_NICE.
  if (::setpriority(PRIO_PROCESS, 0, -5) != 0)
    FCLOG(2, "[PelmarinProcess]Failed to set Priority To ABOVE_NORMAL_PRIORITY_CLASS, error: " << errno);
}

void PelmarinProcess::Main()
{
  // SIGTERM, SIGINT and SIGHUP are taken before any other thread starts
  // (every thread started later inherits them blocked). The target
  // outlives the watch, which calls it.
  CPanelStopSignals stopSignals;
  PlatformOS::StopSignalWatch watch;
  m_watchingStopSignals = watch.Start([&stopSignals](const PlatformOS::StopSignal& taken) { stopSignals.Take(taken); });
  std::signal(SIGPIPE, SIG_IGN);
  FCLOG(8, "[PelmarinProcess]COM initialisation: nothing to do on this platform");
  const std::string execDir = PlatformOS::GetProgramFolder();
  const bool modelHere = PlatformOS::FileExists("libpanelmodel.so") || PlatformOS::FileExists("libpanelmodeld.so");
  FCLOG(8, "[PelmarinProcess]Panel model library in the current folder: " << (modelHere ? "found" : "not found"));
  if (!execDir.empty() && ::chdir(execDir.c_str()) != 0)
    FCLOG(2, "[PelmarinProcess]Cannot change to the program folder " << execDir);

  PelmarinConfig& config = PelmarinConfig::Instance();
  const PString userData = config.GetUserDataPath();
  const bool folders = !userData.IsEmpty() && config.CreateUserDataFolders();
  if (!folders) {
    std::printf("keystation: cannot make the user data folder '%s'\n", userData.c_str());
    std::fflush(stdout);
  }
  const PString logFolder = userData + "/softpanellog";
  if (folders && !KeepsStandardError(m_args))
    PointStandardErrorAt(std::string(logFolder + "/" + kStandardErrorFileName));
  FCErrorFramework::Instance().Init(1, (logFolder + "/softpanel.log").c_str(), 0, kLogFileSize, kLogFileCount, 0);
  if (m_standardError.IsRedirected())
    m_standardError.BoundLoggerLines();
  try {
    RunGuarded(logFolder, stopSignals);
  } catch (FCErrorFrameworkEx& e) {
    e.PrintOn(std::cerr);
    std::cerr << std::endl;
    ReportStartFailure();
  } catch (FCThrowable& t) {
    FCThrowableHandler::Instance().HandleThrowable(t);
    ReportStartFailure();
  } catch (...) {
    FCThrowableHandler::Instance().HandleCurrentException("Unexpected Exception");
    ReportStartFailure();
  }
  stopSignals.Detach();
  // Closed by a stop signal: the exit code says which, as the shell's does
  // for a program that the signal ended.
  if (const int signal = stopSignals.ClosingSignal(); signal != 0 && m_exitCode.load() == 0) {
    m_exitCode.store(128 + signal);
    FCLOG(2, "[PelmarinProcess]closed by " << PlatformOS::StopSignalName(signal) << ": exit code " << 128 + signal);
  }
  StopLogger();
  // A second stop signal ends the program at once up to here.
  watch.Stop();
}

bool PelmarinProcess::KeepsStandardError(const PStringArray& argv)
{
  // Every panel mode runs the text panel on the terminal; -c asks for the
  // logger's lines there too.
  PArgList args;
  args.SetArgs(argv);
  args.Parse(CPanelOptions::Spec());
  return args.HasOption("console");
}

void PelmarinProcess::PointStandardErrorAt(const std::string& path)
{
  std::fflush(stderr);
  if (!m_standardError.Redirect(path, kLogFileSize, kLogFileCount)) {
    std::printf("keystation: cannot write %s (%s), the trace stays on standard error\n", path.c_str(),
                m_standardError.Error().c_str());
    std::fflush(stdout);
  }
}

void PelmarinProcess::ReportStartFailure() const
{
  if (m_standardError.IsRedirected())
    m_standardError.PrintOnTerminal("keystation: the program failed, see " + m_standardError.Path() + "\n");
}

void PelmarinProcess::StopLogger()
{
  // Stop drops what is still queued: let the writer drain it first, for a
  // bounded time.
  FCLogger& logger = FCLogger::Instance();
  for (int i = 0; i < 300 && logger.IsRunning() && logger.GetQueueLength() > 0; ++i)
    PThread::Sleep(PTimeInterval(10));
  logger.Stop();
}

void PelmarinProcess::RunGuarded(const PString& logFolder, CPanelStopSignals& stopSignals)
{
  PelmarinConfig& config = PelmarinConfig::Instance();
  PConfig settings(config.GetUserDataPath() + "/softpanel.ini", "Settings");
  config.SetConfig(&settings);

  FCLogger& logger = FCLogger::Instance();
  logger.Init();
  logger.SetLevel(3u);
  logger.Start();
  const int trace = config.GetTraceLevel();
  // Every FCTrace user (the HDLC frame dumps among them) follows the
  // configured level from here on, not only after the GUI changes it.
  FCTrace::Instance().SetLevel(static_cast<unsigned>(std::max(trace, 0)));
  const unsigned mask = LoggerMaskFor(trace);
  logger.SetLevel(mask);
  FCLOG(2, "Setting Logger Trace Level to " << std::hex << mask);
  FCLOG(2, "[PelmarinProcess]Main() Config is set up, trace level adjusted");
  // What reading the settings found before the log was open: a file that
  // cannot be read, keys written twice, copies of cut-short writes removed.
  FCLogSettingsFileReport(settings, "[CORE][CONFIG]", &PelmarinConfig::IsSecretSetting);
  if (!m_watchingStopSignals)
    FCLOG(2, "[PelmarinProcess]SIGTERM, SIGINT and SIGHUP not watched: they end the program without closing it");
  char cwd[4096] = {};
  FCLOG(4,
        "[PelmarinProcess]Program folder: " << PlatformOS::GetProgramFolder() << ", current folder: "
                                            << (::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "")
                                            << ", forcing it to  Directory:" << PlatformOS::GetProgramFolder());
  RaisePriority();
  PTrace::Initialise(PTraceLevelFor(trace), (logFolder + "/softpanelpt.log").c_str(),
                     PTrace::Blocks | PTrace::Timestamp | PTrace::Thread | PTrace::FileAndLine);
  FCTimerThread& timers = FCTimerThread::Instance();
  timers.Init();
  timers.Wait();

  // The device lists are read by the core's constructor: the lister first.
  static CPelmarinSoundDeviceLister lister;
  config.SetSoundDeviceLister(&lister);
  CPelmarinOpalManager::SetDataEndpointFactory([] { return new CPanelDataEndPoint(); });

  CSoftPanelSetup setup;
  setup.argv = m_args;
  setup.instanceLock = [this, &config] { return m_instance.Check(config.GetUserDataPath()); };
  setup.onDestroyed = [this, &stopSignals](int exitCode) {
    // No stop signal reaches the core from here on.
    stopSignals.Detach();
    m_exitCode.store(exitCode);
    m_coreGone.Signal();
  };
  CSoftPanel* core = CSoftPanel::CreateInstance(std::move(setup));
  stopSignals.Attach([core] { return core->CloseInterface(); });
  core->Resume();
  m_coreGone.Wait();
  FCLOG(4, "[PelmarinProcess]terminationSync.Wait() Finished;");
  CPelmarinOpalManager::ShutdownAtExit();
  config.SetSoundDeviceLister(nullptr);
  config.SetConfig(nullptr);
}

void PelmarinProcess::Run(int argc, char** argv)
{
  // Never destroyed: threads that end with the process may still use it.
  auto* process = new PelmarinProcess(argc, argv);
  process->Main();
  const int code = process->GetExitCode();
  std::fflush(stdout);
  std::fflush(stderr);
  // The scheduler, the media engine's objects and the ringers' players end
  // with the process; nothing is torn down under them.
  ::_exit(code);
}
