// The texts of the server data protocol, read with no connection inside, so
// every program that speaks the protocol reads them alike:
//
//  - KeyValueText: "name=value;name=value". Split at every ';' (";;" and a
//    trailing ';' give empty pieces); a piece's name is the text before its
//    first '=', its value the text after it; a piece without '=' is all
//    name. Names compare case-sensitively; a name given twice takes its last
//    value.
//  - WalkPairs: split at every '=' and every ';' alike, empty pieces kept,
//    and read as a key followed by its value; any other piece is skipped
//    alone. Conference descriptions and channel texts are read this way.
//  - ReadChat: a chat text by position, so that its message may itself hold
//    ';' and '='.
//
// Beside them: decimal numbers read as strtoul, strtol and strtoull read
// them (with the protocol's 32- and 64-bit widths), the table between panel
// statuses and the server's status codes, and the masking of credentials in
// texts that are logged.
#pragma once

#include <ptlib/pstring.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace xambtext {

// ---- numbers: leading blanks, an optional sign, then the leading decimal
// digits; no digits give 0. A value out of range gives the type's limit
// (the unsigned readers: all bits set), a negative one for the unsigned
// readers wraps around, as strtoul does.
uint32_t ToUnsigned32(std::string_view text);
int32_t ToSigned32(std::string_view text);
uint64_t ToUnsigned64(std::string_view text);

// An IVP address in its text form ("7fff:ffff:0:0"); 0 for anything else.
uint64_t ToAddress(std::string_view text);

inline PString ToPString(std::string_view text)
{
  return PString(text);
}

// ---- key=value texts
class KeyValueText {
 public:
  // A view of the text: the text must outlive the reader.
  explicit KeyValueText(std::string_view text) : m_text(text) {}

  // The value of the last piece named key; none when no piece has that name.
  std::optional<std::string_view> Find(std::string_view key) const;

  PString Text(std::string_view key) const;
  uint32_t Unsigned(std::string_view key, uint32_t absent = 0) const;
  int32_t Signed(std::string_view key, int32_t absent = 0) const;
  uint64_t Unsigned64(std::string_view key, uint64_t absent = 0) const;
  uint64_t Address(std::string_view key, uint64_t absent = 1) const;

  // Calls visit(piece, name, value) for every piece in order.
  template <class Visit>
  void ForEach(Visit&& visit) const;

  std::string_view Whole() const { return m_text; }

 private:
  std::string_view m_text;
};

// ---- the pair walk
// The keys of one text: those followed by a value, and flags that stand
// alone.
struct PairKeys {
  std::initializer_list<std::string_view> values;
  std::initializer_list<std::string_view> flags = {};

  bool IsValueKey(std::string_view piece) const;
  bool IsFlag(std::string_view piece) const;
};

// Walks the pieces of text: a value key takes the next piece as its value
// (an empty value when it is the last piece) and the walk goes on after the
// value; a flag is visited with an empty value; any other piece is skipped
// alone. visit(key, value, valueBegin, valueEnd) gets the value's place in
// the text (both npos for a flag or a missing value).
template <class Visit>
void WalkPairs(std::string_view text, const PairKeys& keys, Visit&& visit);

// ---- chat texts: "cid=<id>;uname=<name>;TxtMessage=<message>"
struct ChatFields {
  std::string_view userNameField;  // the name of the second field (logged by the reader's caller)
  uint32_t contactId = 0;
  std::string_view userName;
  std::string_view message;
};

enum class ChatProblem { None, NoContactId, NoUserName, NoMessage };

// Field 1 is the text up to the first ';', field 2 the text up to the
// second ';', field 3 everything after it (absent without a second ';').
// Their names must be "cid", "uname" and "TxtMessage"; the values are the
// texts after each field's first '='. The first field whose name is wrong
// is the problem reported.
ChatProblem ReadChat(std::string_view text, ChatFields& fields);

// ---- version-2 status codes
// A panel status (0-10) as the server's status code; any other status as 0.
uint32_t ServerStatusCode(uint32_t panelStatus);
// A server status code as the panel status; a code that is not in the
// table is returned unchanged.
uint32_t PanelStatusFromCode(uint32_t code);

// ---- logging
// The text with every credential masked as "***" (FCRedactFields): the
// values, up to the next ';', of pieces named like a password, a key or a
// token, then every secret that FCRedact knows.
std::string ForLog(std::string_view text);
// A text read by the pair walk, with the value that the walk gives the key
// left out, and then masked as by ForLog.
std::string ForLogWithout(std::string_view text, const PairKeys& keys, std::string_view key);

// ------------------------------------------------------------ templates

template <class Visit>
void KeyValueText::ForEach(Visit&& visit) const
{
  size_t begin = 0;
  while (begin <= m_text.size()) {
    size_t end = m_text.find(';', begin);
    const bool last = end == std::string_view::npos;
    if (last)
      end = m_text.size();
    const std::string_view piece = m_text.substr(begin, end - begin);
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      visit(piece, piece, std::string_view());
    else
      visit(piece, piece.substr(0, equals), piece.substr(equals + 1));
    if (last)
      break;
    begin = end + 1;
  }
}

template <class Visit>
void WalkPairs(std::string_view text, const PairKeys& keys, Visit&& visit)
{
  constexpr size_t npos = std::string_view::npos;
  // The piece that begins at begin; its end is the next separator or the end.
  auto pieceEnd = [&](size_t begin) {
    const size_t end = text.find_first_of("=;", begin);
    return end == npos ? text.size() : end;
  };
  size_t begin = 0;
  bool more = true;
  while (more) {
    const size_t end = pieceEnd(begin);
    const std::string_view piece = text.substr(begin, end - begin);
    more = end < text.size();
    size_t next = end + 1;
    if (keys.IsValueKey(piece)) {
      if (!more) {
        visit(piece, std::string_view(), npos, npos);
      } else {
        const size_t valueEnd = pieceEnd(next);
        visit(piece, text.substr(next, valueEnd - next), next, valueEnd);
        more = valueEnd < text.size();
        next = valueEnd + 1;
      }
    } else if (keys.IsFlag(piece)) {
      visit(piece, std::string_view(), npos, npos);
    }
    begin = next;
  }
}

}  // namespace xambtext
