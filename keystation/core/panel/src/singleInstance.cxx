// The single-instance lock of the panel program.
#include <keystation/panel/singleInstance.h>

#include <basekit/fcLogger.h>

// Decides whether this copy of the program may go on, by trying to take the lock file in the user
// data folder. Taking it gives true; finding it held by another process gives false, with that
// process's PID printed to m_out. Without a data folder, or when the lock file cannot be made, the
// answer is true and a message says the check is skipped, so a folder problem does not stop the
// panel.
bool CSingleInstance::Check(const PString& userDataPath)
{
  if (userDataPath.IsEmpty()) {
    FCLOG(2, "[CORE]No user data folder: the single-instance check is skipped");
    std::fputs("keystation: no user data folder, the single-instance check is skipped\n", m_out);
    std::fflush(m_out);
    return true;
  }
  const std::string path = std::string(userDataPath) + "/" + kLockFileName;
  switch (m_lock.Acquire(path)) {
    case PlatformOS::InstanceLock::Result::Acquired:
      FCLOG(4, "[CORE]Single-instance lock taken: " << path);
      return true;
    case PlatformOS::InstanceLock::Result::HeldByOther:
      FCLOG(2, "[CORE]Another keystation runs, PID: " << m_lock.OwnerPid() << ": I am done !");
      std::fprintf(m_out, "keystation is already running (PID %d)\n", static_cast<int>(m_lock.OwnerPid()));
      std::fflush(m_out);
      return false;
    case PlatformOS::InstanceLock::Result::Unavailable:
      break;
  }
  FCLOG(
      2,
      "[CORE]Cannot make the lock file " << path << ": " << m_lock.Error() << "; the single-instance check is skipped");
  std::fprintf(m_out, "keystation: cannot make the lock file %s (%s), the single-instance check is skipped\n",
               path.c_str(), m_lock.Error().c_str());
  std::fflush(m_out);
  return true;
}
