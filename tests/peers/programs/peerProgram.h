// What the peer programs share: their options, their log file, the
// foundation scheduler's thread, and the wait for SIGTERM (or SIGINT).
#pragma once

#include <basekit/fcLogger.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcTimer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace peerprogram {

// Options of the form "--name value"; each allowed name may repeat.
class Options {
 public:
  // False, with the reason, for an unknown name or a name without a value.
  bool Parse(int argc, char** argv, const std::set<std::string>& allowed, std::string& reason)
  {
    for (int i = 1; i < argc; i += 2) {
      const std::string name = argv[i];
      if (name.rfind("--", 0) != 0 || allowed.count(name.substr(2)) == 0) {
        reason = "unknown option " + name;
        return false;
      }
      if (i + 1 >= argc) {
        reason = name + " needs a value";
        return false;
      }
      m_values[name.substr(2)].push_back(argv[i + 1]);
    }
    return true;
  }
  std::string Get(const std::string& name, const std::string& absent = std::string()) const
  {
    auto it = m_values.find(name);
    return it == m_values.end() ? absent : it->second.back();
  }
  std::vector<std::string> All(const std::string& name) const
  {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::vector<std::string>() : it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> m_values;
};

inline int Fail(const char* program, const std::string& text)
{
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  return 1;
}

// SIGTERM and SIGINT blocked in this thread and every thread it starts
// later, to be taken by WaitForStop. Call first.
inline sigset_t BlockStopSignals()
{
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline void WaitForStop(const sigset_t& stop)
{
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
}

// Every log line at the levels of the mask goes to <folder>/<name>.log.
inline void StartLog(const std::string& folder, const std::string& name, unsigned levels)
{
  const std::string file = folder + "/" + name + ".log";
  FCErrorFramework::Instance().Init(1, file.c_str(), 0, 100000000, 2, 0);
  FCLogger& logger = FCLogger::Instance(0);
  logger.SetNonThreaded();
  logger.SetLevel(levels);
}

// The foundation scheduler, which runs the data link's timers, on a thread
// of its own while this object lives.
class Scheduler {
 public:
  Scheduler()
  {
    FCScheduler::Instance().SetSchedulerIntervalInMs(1);
    FCTimerThread::Instance();
    m_thread = std::thread([] { FCScheduler::Instance().Run(); });
  }
  ~Scheduler()
  {
    FCScheduler::Instance().Terminate();
    m_thread.join();
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

 private:
  std::thread m_thread;
};

// The line a starter reads first, flushed at once.
inline void AnnounceListening(const std::string& host, unsigned port)
{
  std::printf("listening on %s:%u\n", host.c_str(), port);
  std::fflush(stdout);
}

}  // namespace peerprogram
