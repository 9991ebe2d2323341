// PelmarinProcess: the panel program's process. Its Main prepares the
// folders, logs and settings, makes the core object, starts the core thread
// and waits until the core object is gone; then it stops the media engine
// and the logger and ends the process.
//
// A stop signal (SIGTERM, SIGINT, SIGHUP) closes the interface as a user's
// close does, and the program then ends the normal way with exit code 128 +
// that signal (CPanelStopSignals).
//
// Threads: Main runs on the process main thread; the stop signals are taken
// on a thread of their own, started before any other; once the core object
// has reported its end, Main touches it no more.
#pragma once

#include <keystation/panel/singleInstance.h>
#include <keystation/panel/standardErrorFile.h>

#include <ptlib/array.h>
#include <ptlib/pprocess.h>
#include <ptlib/syncpoint.h>

#include <atomic>
#include <string>

class CPanelStopSignals;

class PelmarinProcess : public PProcess {
  PCLASSINFO(PelmarinProcess, PProcess);

 public:
  PelmarinProcess(int argc, char** argv);
  ~PelmarinProcess() override;

  void Main() override;
  int GetExitCode() const { return m_exitCode.load(); }

  // The PTLib trace level for the program's trace level.
  static unsigned PTraceLevelFor(int traceLevel);
  // The logger's level mask for the program's trace level: bits 0 to T.
  static unsigned LoggerMaskFor(int traceLevel);

  // Runs the program: makes the process, runs Main and ends the process
  // with its exit code without returning.
  [[noreturn]] static void Run(int argc, char** argv);

  // The rotating logs' size and count; the standard-error file keeps to
  // them too.
  static constexpr int kLogFileSize = 5000000;
  static constexpr int kLogFileCount = 5;
  // Standard error's file in the log folder (unless -c is given).
  static constexpr const char* kStandardErrorFileName = "softpanelerr.log";
  // Whether the command line keeps standard error where it is: -c.
  static bool KeepsStandardError(const PStringArray& argv);

 private:
  void RunGuarded(const PString& logFolder, CPanelStopSignals& stopSignals);
  void RaisePriority();
  static void StopLogger();
  // Points standard error at path; says so on standard output when it
  // cannot.
  void PointStandardErrorAt(const std::string& path);
  // Tells the terminal that the program failed and where the trace is.
  void ReportStartFailure() const;

  PStringArray m_args;
  std::atomic<int> m_exitCode{0};
  bool m_watchingStopSignals = false;  // set before any other thread starts
  PSyncPoint m_coreGone;
  CSingleInstance m_instance;
  CStandardErrorFile m_standardError;
};
