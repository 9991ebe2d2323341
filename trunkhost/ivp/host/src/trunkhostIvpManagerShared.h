// What the manager's sources share: the event posting and the address and
// status helpers.
#pragma once

#include <trunkhost/control/trunkhostFcEvents.h>
#include <trunkhost/task/trunkhostTask.h>

#include <basekit/fcEvent.h>

#include <cstdint>
#include <string>

namespace hostmanager {

/// The value a task's status change carries when no action result goes
/// with it.
constexpr int32_t kNoResult = TrunkhostTask::kNoResult;

/// The clientstatus_t value Available.
constexpr int kClientStatusAvailable = 4;

/// The router of an IVP address: its low 16 bits cleared.
inline uint64_t RouterOf(uint64_t address)
{
  return address & ~uint64_t(0xFFFF);
}

/// An event of class 3 about a task, with a value.
inline void PostConnectionEvent(int32_t taskId, int subclass, int value = 0)
{
  TrunkhostPostEvent(new fcEvent(taskId, TrunkhostEventCode::ClassConnection, value, subclass, false));
}

}  // namespace hostmanager
