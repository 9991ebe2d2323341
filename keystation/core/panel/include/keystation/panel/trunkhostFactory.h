// Making and ending the trunk-host control client without knowing its class.
#pragma once

class TrunkhostIF;

// A new control client with the default settings, not initialised.
TrunkhostIF* CreateTrunkhostClient();
// Stops the client's worker within its bound and frees the client; a worker
// still in a call at the bound ends on its own and frees what is left.
void DestroyTrunkhostClient(TrunkhostIF* client);
