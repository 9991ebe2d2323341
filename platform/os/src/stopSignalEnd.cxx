// The stop signal steps every program takes before its own.
#include <platform/stopSignals.h>

#include <basekit/fcLogger.h>

namespace PlatformOS {

// The two early cases come first: an Again arrival goes to EndAtOnce, a SameEvent arrival is
// logged and gives false, and what remains is the first stop.
bool StopSignalEnd::IsFirstStop(const StopSignal& taken) const
{
  if (taken.arrival == StopSignal::Arrival::Again) {
    // SIGINT 800 ms after SIGTERM reads "after SIGTERM, 800 ms after the first"; a repeated
    // signal, or a firstSignal of 0, reads "again, ...".
    const std::string after = taken.firstSignal == 0 || taken.firstSignal == taken.signal
        ? std::string("again")
        : std::string("after ") + StopSignalName(taken.firstSignal);
    EndAtOnce(taken, after + ", " + std::to_string(taken.sinceFirst.count()) + " ms after the first");
  }
  if (taken.arrival == StopSignal::Arrival::SameEvent) {
    FCLOG(4,
          m_logPrefix << "signal " << StopSignalName(taken.signal) << " " << taken.sinceFirst.count()
                      << " ms after the first stop signal, taken as the same stop");
    return false;
  }
  return true;
}

void StopSignalEnd::EndAtOnce(const StopSignal& taken, const std::string& why) const
{
  // Follows the shell's convention for death by signal: SIGTERM (15) gives 143.
  FCEndAtOnce(128 + taken.signal, m_program + " ending at once: signal " + StopSignalName(taken.signal) + " " + why);
}

}  // namespace PlatformOS
