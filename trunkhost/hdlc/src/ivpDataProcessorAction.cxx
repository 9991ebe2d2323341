/*
 * Builds the base action with low priority and a zero period.
 */
#include <trunkhost/hdlc/ivpDataProcessorAction.h>

namespace trunkhost {

IVPDataProcessorAction::IVPDataProcessorAction()
    : FCPeriodicAction("IVPDataProc", 0, PTimeInterval(0), LowPriority, -1, 1)
{}

}  // namespace trunkhost
