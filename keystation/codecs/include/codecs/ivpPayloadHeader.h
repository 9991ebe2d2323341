// The IVP payload header: the first bytes of every audio payload exchanged
// with the media server, the talker's 64-bit user id and a 16-bit audio
// level, both big-endian. The transcoders carry it through unchanged; the
// IVP filters add and strip it.
#pragma once

#include <ptlib/object.h>

constexpr PINDEX kIvpPayloadHeaderSize = 10;
