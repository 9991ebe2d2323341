// The process's trunk host manager with its task loop on a thread the test
// owns: started after Init, ended at once with the manager's own threads
// stopped, and the manager deleted with the built-in seams put back, so the
// next test makes a fresh one.
#pragma once

#include <trunkhost/manager/trunkhostManager.h>

#include <thread>

namespace testsupport {

/// Initialises the manager and runs its task loop on a new thread.
inline std::thread StartManagerLoop(TrunkhostManager& manager, int keepAliveSeconds = 0)
{
  manager.Init(keepAliveSeconds);
  return std::thread([&manager] { manager.Start(); });
}

/// Ends the process's manager's task loop at once, joins its thread and
/// stops the manager's threads; nothing when the loop does not run.
inline void StopManagerLoop(std::thread& loop)
{
  if (!loop.joinable())
    return;
  TrunkhostManager& manager = TrunkhostManager::Instance();
  manager.ShutDownApplication(0);
  manager.WakeUp();
  loop.join();
  manager.Stop();
  manager.Wait();
}

/// Deletes the process's manager and puts the built-in seams back.
inline void DeleteManager()
{
  TrunkhostManager::DeleteInstance();
  TrunkhostManager::SetSeams(TrunkhostManagerSeams());
}

}  // namespace testsupport
