// The single-instance rule of the panel program: a lock file in the user
// data folder, held for the life of the process. A second copy learns the
// first one's process id from the file and ends; nothing is killed or
// brought forward.
#pragma once

#include <platform/process.h>

#include <ptlib/pstring.h>

#include <cstdio>

class CSingleInstance {
 public:
  // The lock file's name inside the user data folder.
  static constexpr const char* kLockFileName = "keystation.lock";

  // out: where the one line for the user goes.
  explicit CSingleInstance(std::FILE* out = stdout) : m_out(out) {}

  // True when this copy may run: it holds the lock, or no lock file can be
  // made in userDataPath (logged and printed, the check is skipped). False
  // when another copy holds it (its process id is printed).
  bool Check(const PString& userDataPath);
  bool IsHeld() const { return m_lock.IsHeld(); }

 private:
  std::FILE* m_out;
  PlatformOS::InstanceLock m_lock;
};
