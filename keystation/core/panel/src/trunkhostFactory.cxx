// Until the control client is linked in, no client is made.
#include <keystation/panel/trunkhostFactory.h>

TrunkhostIF* CreateTrunkhostClient()
{
  return nullptr;
}

void DestroyTrunkhostClient(TrunkhostIF* /*client*/) {}
