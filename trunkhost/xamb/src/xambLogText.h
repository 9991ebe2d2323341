// Texts the matrix controller sends, and the names they carry, as the trunk
// host's log lines write them.
#pragma once

#include <xamb/xambTexts.h>

#include <basekit/fcLogText.h>

#include <string>
#include <string_view>

namespace trunkhost {

// A key=value text with its credentials masked (xambtext::ForLog) and its
// control characters escaped, so that it stays on its line.
inline std::string XambLogText(std::string_view text)
{
  return FCEscapeControls(xambtext::ForLog(text));
}

}  // namespace trunkhost
