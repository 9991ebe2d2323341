// Polling wait for tests: true as soon as a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits until cond() holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& cond, int milliseconds = 5000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace testsupport
