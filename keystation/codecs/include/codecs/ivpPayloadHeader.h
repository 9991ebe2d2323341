// The size of the IVP payload header (message/ivpPayloadHeader.h) in the
// frame sizes of the media engine: the first bytes of every audio payload,
// which the transcoders carry through unchanged and the IVP filters add and
// strip.
#pragma once

#include <message/ivpPayloadHeader.h>

#include <ptlib/object.h>

constexpr PINDEX kIvpPayloadHeaderSize = static_cast<PINDEX>(IvpPayloadHeader::kSize);
