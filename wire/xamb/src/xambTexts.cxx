/*
 * Reads numbers, fields and status codes out of protocol texts, and prepares texts for the log.
 * The number readers share ReadDecimal, which gathers sign, magnitude and overflow, and then apply
 * the limits of their own type. The KeyValueText getters go through Find and hand the value to one
 * of those readers. Values and chat fields are returned as views into the caller's text, so that
 * text must outlive them.
 */
#include <xamb/xambTexts.h>

#include <message/ivpAddress.h>

#include <basekit/fcRedact.h>

#include <array>
#include <cctype>
#include <limits>

namespace xambtext {

namespace {

struct Decimal {
  bool negative = false;
  bool overflow = false;  // more than 64 bits
  uint64_t magnitude = 0;
};

// Parses once for all widths. The caller must test overflow before it uses magnitude, which no
// longer means anything after an overflow.
Decimal ReadDecimal(std::string_view text)
{
  Decimal d;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  // One sign at most: in "+-5" the '-' ends the number before any digit, which gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    d.negative = text[i] == '-';
    ++i;
  }
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tests before multiplying, so the 64-bit product cannot wrap. With magnitude
    // 1844674407370955161 a next digit 5 still fits, while 6 sets overflow.
    if (d.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      d.overflow = true;
    else
      d.magnitude = d.magnitude * 10 + digit;
  }
  if (!digits)
    return Decimal();
  return d;
}

// Panel status (index) -> server status code.
constexpr std::array<uint32_t, 11> kServerCodes = {49, 0, 2, 50, 48, 1, 16, 17, 18, 32, 33};

}  // namespace

uint32_t ToUnsigned32(std::string_view text)
{
  const Decimal d = ReadDecimal(text);
  // The range is checked on the magnitude, before the sign: "-4294967295" wraps to 1, but
  // "-4294967296" gives 4294967295.
  if (d.overflow || d.magnitude > std::numeric_limits<uint32_t>::max())
    return std::numeric_limits<uint32_t>::max();
  return d.negative ? uint32_t(0u - uint32_t(d.magnitude)) : uint32_t(d.magnitude);
}

int32_t ToSigned32(std::string_view text)
{
  const Decimal d = ReadDecimal(text);
  if (d.negative) {
    // The negative side reaches one further: "-2147483648" is in range. Its magnitude does not fit
    // int32_t, hence the negation in 64 bits below.
    if (d.overflow || d.magnitude > uint64_t(std::numeric_limits<int32_t>::max()) + 1)
      return std::numeric_limits<int32_t>::min();
    return int32_t(-int64_t(d.magnitude));
  }
  if (d.overflow || d.magnitude > uint64_t(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return int32_t(d.magnitude);
}

uint64_t ToUnsigned64(std::string_view text)
{
  const Decimal d = ReadDecimal(text);
  if (d.overflow)
    return std::numeric_limits<uint64_t>::max();
  return d.negative ? 0u - d.magnitude : d.magnitude;
}

uint64_t ToAddress(std::string_view text)
{
  IVPAddress address;
  address.FromString(PString(text));
  return address.GetValue();
}

// ------------------------------------------------------------ key=value

std::optional<std::string_view> KeyValueText::Find(std::string_view key) const
{
  // The search runs through every piece because the last one must win: "a=1;a=2" gives "2". A
  // piece "a=" or a bare "a" counts as found, with an empty value.
  std::optional<std::string_view> found;
  ForEach([&](std::string_view, std::string_view name, std::string_view value) {
    if (name == key)
      found = value;
  });
  return found;
}

PString KeyValueText::Text(std::string_view key) const
{
  const auto value = Find(key);
  return value ? PString(*value) : PString();
}

uint32_t KeyValueText::Unsigned(std::string_view key, uint32_t absent) const
{
  const auto value = Find(key);
  // absent stands only for a missing key. A value without digits, as in "n=", gives 0 whatever
  // absent is. Signed and Unsigned64 follow the same rule.
  return value ? ToUnsigned32(*value) : absent;
}

int32_t KeyValueText::Signed(std::string_view key, int32_t absent) const
{
  const auto value = Find(key);
  return value ? ToSigned32(*value) : absent;
}

uint64_t KeyValueText::Unsigned64(std::string_view key, uint64_t absent) const
{
  const auto value = Find(key);
  return value ? ToUnsigned64(*value) : absent;
}

uint64_t KeyValueText::Address(std::string_view key, uint64_t absent) const
{
  const auto value = Find(key);
  // The default for absent is 1, so a caller can tell a missing key from a value that is not an
  // address, which gives 0.
  return value ? ToAddress(*value) : absent;
}

// ------------------------------------------------------------ pair walk

bool PairKeys::IsValueKey(std::string_view piece) const
{
  for (std::string_view key : values)
    if (piece == key)
      return true;
  return false;
}

bool PairKeys::IsFlag(std::string_view piece) const
{
  for (std::string_view flag : flags)
    if (piece == flag)
      return true;
  return false;
}

// ------------------------------------------------------------ chat

ChatProblem ReadChat(std::string_view text, ChatFields& fields)
{
  constexpr size_t npos = std::string_view::npos;
  const size_t first = text.find(';');
  // In "cid=5;uname=bob;TxtMessage=a;b=c" first is 5 and second is 15; the ';' inside the message
  // is never searched for, so the message is "a;b=c".
  const size_t second = first == npos ? npos : text.find(';', first + 1);
  const std::string_view field1 = text.substr(0, first);
  // Without the test for npos, first + 1 would wrap to 0 and field 2 would be the whole text.
  const std::string_view field2 =
      first == npos ? std::string_view() : text.substr(first + 1, second == npos ? npos : second - first - 1);
  const bool hasField3 = second != npos;
  const std::string_view field3 = hasField3 ? text.substr(second + 1) : std::string_view();

  auto name = [](std::string_view field) { return field.substr(0, field.find('=')); };
  // A field without '=' is all name. Its value is made empty explicitly, as equals + 1 would wrap
  // to 0 and return the whole field.
  auto value = [](std::string_view field) {
    const size_t equals = field.find('=');
    return equals == npos ? std::string_view() : field.substr(equals + 1);
  };

  // Cleared first, so a failed read leaves nothing from an earlier one. After a failure at most
  // userNameField is set; the three values are filled only when the result is None.
  fields = ChatFields();
  if (name(field1) != "cid")
    return ChatProblem::NoContactId;
  fields.userNameField = name(field2);
  if (first == npos || fields.userNameField != "uname")
    return ChatProblem::NoUserName;
  if (!hasField3 || name(field3) != "TxtMessage")
    return ChatProblem::NoMessage;
  fields.contactId = ToUnsigned32(value(field1));
  fields.userName = value(field2);
  fields.message = value(field3);
  return ChatProblem::None;
}

// ------------------------------------------------------------ status codes

uint32_t ServerStatusCode(uint32_t panelStatus)
{
  // Panel status 1 also has code 0, so a result of 0 does not show whether the status was in the
  // table.
  return panelStatus < kServerCodes.size() ? kServerCodes[panelStatus] : 0;
}

// The codes in the table are all different, so statuses 0 to 10 survive the trip through
// ServerStatusCode and back. An unchanged result can look like a real status: code 5 is not in the
// table and returns 5, as does code 1.
uint32_t PanelStatusFromCode(uint32_t code)
{
  for (size_t status = 0; status < kServerCodes.size(); ++status)
    if (kServerCodes[status] == code)
      return uint32_t(status);
  return code;
}

// ------------------------------------------------------------ logging

std::string ForLog(std::string_view text)
{
  return FCRedactFields(text);
}

std::string ForLogWithout(std::string_view text, const PairKeys& keys, std::string_view key)
{
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  WalkPairs(text, keys, [&](std::string_view piece, std::string_view, size_t begin, size_t end) {
    // A flag or a key at the very end has no value in the text, so there is nothing to cut.
    if (piece != key || begin == std::string_view::npos)
      return;
    // Copies up to the value and resumes at the separator after it, so the key stays visible. With
    // value keys "k" and "a", leaving out "k" turns "k=v;a=1" into "k=;a=1". The walk goes forward
    // only, so copied never moves back.
    out.append(text.substr(copied, begin - copied));
    copied = end;
  });
  out.append(text.substr(copied));
  return ForLog(out);
}

}  // namespace xambtext
