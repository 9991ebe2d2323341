/*
 * Posts an event and deletes one that the manager refuses; null yields false.
 */
#include <trunkhost/control/trunkhostFcEvents.h>

bool TrunkhostPostEvent(fcEvent* event)
{
  if (event == nullptr)
    return false;
  if (fcEventManager::Instance().PostEvent(event))
    return true;
  delete event;
  return false;
}
