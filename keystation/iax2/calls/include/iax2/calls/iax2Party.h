// Dissection of an IAX2 party text:
//   [iax2:][user@][transport$]address[:port][/extension][+context]
#pragma once

#include <ptlib/pstring.h>

#include <string>
#include <vector>

// Seven texts: 0 protocol, 1 user, 2 transport, 3 address, 4 port,
// 5 extension, 6 context. The port defaults to "4569".
std::vector<PString> XambIAX2SplitRemoteParty(const PString& party);

// The party text for logs: every media key token (in any form the key
// lookup accepts) and every other secret masked.
PString XambIAX2RedactParty(const PString& party);
