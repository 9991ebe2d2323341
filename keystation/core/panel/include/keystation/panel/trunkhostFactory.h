// Making and freeing the trunk host's control client. The panel core owns
// the client only through these two functions, so the core never depends on
// the client's class.
#pragma once

class TrunkhostIF;

// A new control client, not started; null when none can be made.
TrunkhostIF* CreateTrunkhostClient();
// Stops the client's worker within a bound, then frees it. A null client is
// left alone.
void DestroyTrunkhostClient(TrunkhostIF* client);
