// The two times of a call's panel data link that each end sets once the
// link is open: the network time-out (receiving silence after which the
// link is lost and the call hung up) and the keep-alive time (sending
// silence after which a keep-alive goes out). They are the defaults of the
// trunk host's "networkTimeout" and "keepAliveTime" settings, and the media
// server peer runs its links with them too.
//
// An end's network time-out must stay well above the other end's keep-alive
// time: at or below it, one keep-alive that arrives a little late ends the
// call.
#pragma once

namespace trunkhost {

constexpr unsigned kDataLinkNetworkTimeoutSeconds = 20;
constexpr unsigned kDataLinkKeepAliveSeconds = 10;

static_assert(kDataLinkNetworkTimeoutSeconds >= 2 * kDataLinkKeepAliveSeconds,
              "a late keep-alive must not reach the network time-out");

}  // namespace trunkhost
