// The trunk host's reader of a received component message (32-bit value,
// name with a length byte, text with a 16-bit length; the shared writer is
// CKxMsgComponent's). Where a field runs past the end of the message it is
// not read: a name that fits is still taken when the text does not, and a
// text that does not fit leaves the caller's text as it was.
#pragma once

#include <message/kxMessage.h>

#include <ptlib/pstring.h>

#include <cstdint>

namespace trunkhost {

/// A message shorter than 11 bytes leaves every output unchanged. Otherwise
/// value is read; name is read when its field lies inside the message, and
/// text when its field does too. True only when all three were read.
bool ReadComponent(const CKxMessage& message, uint32_t& value, PString& name, PString& text);

}  // namespace trunkhost
