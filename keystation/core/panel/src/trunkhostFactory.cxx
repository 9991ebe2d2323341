#include <keystation/panel/trunkhostFactory.h>

#include <keystation/panel/nubraClient.h>

TrunkhostIF* CreateTrunkhostClient()
{
  return new CNubraClient();
}

void DestroyTrunkhostClient(TrunkhostIF* client)
{
  // The client's destructor stops its worker within the bound and leaves a
  // worker still in a call to free what it uses when it ends.
  delete client;
}
