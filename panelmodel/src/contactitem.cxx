// Contact and contact-group items, and the contact parameter text.
#include <panelmodel/contactitem.h>

#include <climits>
#include <string>

// Builds contact and contact-group items and turns a contact's parameter text into a
// ContactParams. The items only store what they are given, with the contact or group id as item
// id. The text is a row of key=value pieces parted by ';', which ParseContactParams walks once,
// with LeadingDecimal reading the numbers. Bad input raises no error: a piece that is not
// understood is passed over, and a missing name gets a placeholder.
CContactGroupItem::CContactGroupItem(uint32_t groupId, PString name) : FCItem(groupId), m_groupId(groupId), m_name(name)
{}

CContactGroupItem::~CContactGroupItem() = default;

// The short form, for a contact whose address, connection states and modes are not given. The item
// id is the contact id; the group is just a field.
CContactItem::CContactItem(uint32_t contactId, uint32_t groupId, PString userName, PString displayName,
                           PString shortDisplayName, int talking, ContactType type, PString extraParam)
    : FCItem(contactId),
      m_contactId(contactId),
      m_groupId(groupId),
      m_extraParam(extraParam),
      m_userName(userName),
      m_displayName(displayName),
      m_shortDisplayName(shortDisplayName),
      m_type(type),
      m_talking(talking)
{}

CContactItem::CContactItem(uint32_t contactId, uint64_t address, uint32_t groupId, PString userName,
                           PString displayName, PString shortDisplayName, int connectionStatus,
                           int previousConnectionStatus, int icMode, int ifbMode, int talking, ContactType type,
                           PString extraParam)
    : FCItem(contactId),
      m_contactId(contactId),
      m_address(address),
      m_groupId(groupId),
      m_extraParam(extraParam),
      m_connectionStatus(connectionStatus),
      m_previousConnectionStatus(previousConnectionStatus),
      m_icMode(icMode),
      m_ifbMode(ifbMode),
      m_userName(userName),
      m_displayName(displayName),
      m_shortDisplayName(shortDisplayName),
      m_type(type),
      m_talking(talking)
{}

CContactItem::~CContactItem() = default;

namespace {

// Leading decimal digits (with an optional sign), clamped to int; none: 0.
int LeadingDecimal(const std::string& text)
{
  // Reading stops at the first character that is no digit: "-12abc" gives -12, while "abc" and
  // "--5" give 0.
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  long long value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    // Capped at one above INT_MAX, so that -2147483648 can still be reached. Capping at every
    // digit also keeps the next multiplication far inside long long, however long the text is.
    if (value > static_cast<long long>(INT_MAX) + 1)
      value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative)
    value = -value;
  // The extra one is for negative numbers only: "2147483648" becomes 2147483647 here.
  if (value > INT_MAX)
    value = INT_MAX;
  if (value < INT_MIN)
    value = INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

ContactParams ParseContactParams(const PString& text)
{
  ContactParams params;
  // These stand when the key is missing. A key with an empty value replaces them: "uname=" gives
  // an empty user name, not "Unknown". The short name has no placeholder and stays empty.
  std::string userName = "Unknown";
  std::string displayName = "UnknownDN";
  std::string shortName;
  const std::string all(static_cast<const char*>(text));
  size_t start = 0;
  // With <= an empty text, or one that ends in ';', gives one last empty piece, which is ignored
  // for want of a '='. The loop then ends because start has moved past the size.
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos)
      end = all.size();
    const std::string piece = all.substr(start, end - start);
    // Only the first '=' parts key and value, so "dname=a=b" gives the display name "a=b".
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      // Keys are matched exactly, with no blanks trimmed, and unknown ones are skipped. If a key
      // comes twice the later one wins. Any type other than "interface" means a user.
      const std::string key = piece.substr(0, eq);
      const std::string value = piece.substr(eq + 1);
      if (key == "uname")
        userName = value;
      else if (key == "dname")
        displayName = value;
      else if (key == "keyname")
        shortName = value;
      else if (key == "type")
        params.type = value == "interface" ? CONTACT_TYPE_INTERFACE : CONTACT_TYPE_USER;
      else if (key == "mode")
        params.icMode = LeadingDecimal(value);
      else if (key == "talking")
        params.talking = LeadingDecimal(value);
      else if (key == "ifbMode")
        params.ifbMode = LeadingDecimal(value);
      else if (key == "echo")
        params.echo = LeadingDecimal(value);
    }
    start = end + 1;
  }
  params.userName = PString(userName.c_str());
  params.displayName = PString(displayName.c_str());
  params.shortDisplayName = PString(shortName.c_str());
  return params;
}
