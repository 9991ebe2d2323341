// Process services of the panel program: the running program's path, the
// lookup of another running copy of a program, and the single-instance lock.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace PlatformOS {

// Full path of the running program file; empty when it cannot be read.
std::string GetProgramPath();

// The lowest process id, other than ours, of the own user's processes whose
// executable file (/proc/<pid>/exe) has the full path exePath; 0 when none.
// With kill, the process found is ended at once (SIGKILL) and the call
// returns once it has ended (its descriptors, listening ports among them,
// closed), or after at most 2 s. Since the id may have gone to another
// process after the search read it, the process is opened (pidfd_open),
// its executable checked again and the signal sent through that descriptor
// (pidfd_send_signal), so no other process can receive it; 0 then when the
// process found has ended meanwhile (the open fails with ESRCH) or no longer
// matches. When the descriptor cannot be had for any other reason (ENOSYS on
// a kernel without them, EPERM under a sandbox's system-call filter, EMFILE
// or ENFILE with no descriptor free), the process still ends: it gets the
// signal by id, right after the check.
uint32_t FindProcessByPath(const std::string& exePath, bool kill);

// The same for an executable file name: without a '/', the name is taken
// from the program's own folder; compared without regard to case.
uint32_t FindProcessByName(const std::string& name, bool kill);

// Starts the program file at path (relative paths are taken from the current
// folder) with argv as its arguments (argv[0] included), without a shell. The
// child keeps our current folder and environment, has its standard input,
// output and error on /dev/null and inherits no other descriptor. Returns the
// child's process id; 0 when it could not be started (error receives the
// system error code, also for an exec that failed in the child). The child is
// remembered until it is reaped.
pid_t StartProgram(const std::string& path, const std::vector<std::string>& argv, int* error = nullptr);

// Reaps every started child that has ended; never waits.
void ReapStartedPrograms();

// True when pid is a started child that has not ended (an ended one is
// reaped and forgotten, so its id is never taken for a later process).
bool IsStartedProgramRunning(pid_t pid);

// True while a child started by StartProgram has not ended (the ended ones
// are reaped and forgotten on the way).
bool AnyStartedProgramRunning();

// Ends the started child pid at once (SIGKILL) when it still runs and its
// executable file is exePath, and reaps it, waiting at most graceMs (one not
// reaped by then is left to ReapStartedPrograms). True when it was running
// and has been sent the signal. A program's own stop is asked for by other
// means (for the trunk host, its stop request).
bool EndStartedProgram(pid_t pid, const std::string& exePath, unsigned graceMs = 2000);

// A lock file held for the life of the process (flock, opened with
// O_CLOEXEC so no started program inherits it), holding our process id.
class InstanceLock {
 public:
  enum class Result { Acquired, HeldByOther, Unavailable };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock at path. HeldByOther: another process holds it, and
  // OwnerPid() tells which (0 when its file held no id yet).
  // Unavailable: the file cannot be made (Error() tells why).
  Result Acquire(const std::string& path);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }
  pid_t OwnerPid() const { return m_ownerPid; }
  const std::string& Error() const { return m_error; }

 private:
  int m_fd = -1;
  pid_t m_ownerPid = 0;
  std::string m_error;
};

}  // namespace PlatformOS
