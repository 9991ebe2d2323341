/*
 * Takes the colon-separated user part of a called party apart into user name, source call number,
 * user id, media key and encryption switch, and turns such texts into a form fit for the log.
 * Extraction looks each entry up with GetKeyValue, checks the call number through SetSrcCallNbr
 * and gives up at the first required entry that is missing. The lookup and the redaction both
 * recognise an entry through IsKeyToken, so a token that would be read as the media key is also
 * the one that is masked.
 */
#include <iax2/iax2AuthData.h>

#include "iax2Log.h"
#include "iax2Strings.h"

#include <basekit/fcRedact.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>

namespace {

// Leading decimal digits (with an optional sign) as a 64-bit number; 0 when none.
long long DecimalValue(const PString& text)
{
  // Parsing stops at the first character that is no digit: "12ab" gives 12 and "ab" gives 0.
  // Values beyond 64 bits are clamped by strtoll.
  const std::string s = iax2str::ToStd(text);
  char* end = nullptr;
  return std::strtoll(s.c_str(), &end, 10);
}

}  // namespace

AuthenticationData::AuthenticationData() : srcCallNbr(0), userId(0), encryption(true) {}

AuthenticationData::~AuthenticationData() = default;

void AuthenticationData::Reset()
{
  mediaKey = PString();
  srcCallNbr = 0;
  userId = 0;
  encryption = true;
}

bool AuthenticationData::IsKeyToken(const std::string& token, const char* key)
{
  return token.compare(0, std::strlen(key), key) == 0;
}

PString AuthenticationData::GetKeyValue(const PStringArray& tokens, const char* key)
{
  // The first matching token wins, so a repeated entry has no effect. With key "username" the
  // token "username=bob" is cut after 9 characters and gives "bob"; "username=" and a bare
  // "username" give an empty text, which callers treat as missing.
  const size_t keyLength = std::strlen(key);
  for (PINDEX i = 0; i < tokens.GetSize(); ++i) {
    const std::string token = iax2str::ToStd(tokens[i]);
    if (IsKeyToken(token, key))
      return token.size() > keyLength + 1 ? PString(token.substr(keyLength + 1)) : PString();
  }
  return PString();
}

std::string AuthenticationData::RedactUserPart(const std::string& userPart)
{
  static const char kMediaKey[] = "mediakey";
  const size_t keyLength = sizeof(kMediaKey) - 1;
  std::string text;
  size_t start = 0;
  for (;;) {
    // Splits by hand and puts each colon back, so empty tokens survive and the result has the same
    // shape as the input. "mediakey=ab12" becomes "mediakey=***".
    const size_t end = userPart.find(':', start);
    const std::string token = userPart.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (IsKeyToken(token, kMediaKey))
      text += token.size() > keyLength + 1 ? token.substr(0, keyLength + 1) + "***" : token;
    else
      text += FCRedact(token);
    if (end == std::string::npos)
      break;
    text += ':';
    start = end + 1;
  }
  return text;
}

std::string AuthenticationData::RedactPartyText(const std::string& party)
{
  // The last '@' separates the user part from the host, so a user part may contain one itself.
  const size_t at = party.rfind('@');
  if (at == std::string::npos)
    return RedactUserPart(party);
  return RedactUserPart(party.substr(0, at)) + FCRedact(party.substr(at));
}

bool AuthenticationData::SetSrcCallNbr(bool incoming, int number)
{
  // The two directions use separate ranges: 20000 is valid for an incoming call and refused for an
  // outgoing one. A refused number leaves 0 stored.
  const bool valid = incoming ? (number >= 16384 && number <= 32767) : (number >= 1 && number <= 16383);
  if (valid) {
    srcCallNbr = number;
    return true;
  }
  IAX2_LOG(16,
           "AuthenticationData::SetSrcCallNbr() - srcCallNbr 0x"
               << std::hex << number << std::dec
               << (incoming ? " INVALID for INCOMING call" : " INVALID for OUTGOING call"));
  srcCallNbr = 0;
  return false;
}

bool AuthenticationData::ExtractAuthDataForOutgoingCall(const PString& userPart)
{
  Reset();
  const PStringArray tokens = userPart.Tokenise(":", true);
  // The user part carries the media key: it is logged redacted.
  IAX2_LOG(32, "AuthenticationData::Parsing [" << RedactUserPart(iax2str::ToStd(userPart)) << "]");

  username = GetKeyValue(tokens, "username");
  if (username.IsEmpty()) {
    Reset();
    IAX2_LOG(16, "AuthenticationData::ExtractAuthDataForOutgoingCall() - nothing found for key=username");
    return false;
  }

  const PString callId = GetKeyValue(tokens, "srccallid");
  if (callId.IsEmpty()) {
    Reset();
    IAX2_LOG(16, "AuthenticationData::ExtractAuthDataForOutgoingCall() - nothing found for key=srccallid");
    return false;
  }
  long long number = DecimalValue(callId);
  // The range is checked before narrowing to int; otherwise 4294967297 would turn into the valid
  // call number 1. The -1 is refused by SetSrcCallNbr.
  if (number < -0x80000000LL || number > 0x7FFFFFFFLL)
    number = -1;
  if (!SetSrcCallNbr(false, static_cast<int>(number))) {
    Reset();
    IAX2_LOG(16, "AuthenticationData::ExtractAuthDataForOutgoingCall() - nothing found for key=srccallid");
    return false;
  }

  const PString id = GetKeyValue(tokens, "userid");
  if (id.IsEmpty()) {
    Reset();
    IAX2_LOG(16, "AuthenticationData::ExtractAuthDataForOutgoingCall() - nothing found for key=userid");
    return false;
  }
  // User ids are 32-bit: larger values keep their low 32 bits.
  userId = static_cast<uint32_t>(std::strtoull(iax2str::ToStd(id).c_str(), nullptr, 10));

  // The key is required even when the encryption entry says "off".
  mediaKey = GetKeyValue(tokens, "mediakey");
  if (mediaKey.IsEmpty()) {
    Reset();
    IAX2_LOG(16, "AuthenticationData::ExtractAuthDataForOutgoingCall() - nothing found for key=mediakey");
    return false;
  }

  const PString enc = GetKeyValue(tokens, "encryption");
  // Encryption stays on for a missing entry and for values other than "off".
  encryption = !(!enc.IsEmpty() && enc == "off");

  IAX2_LOG(32,
           "AuthenticationData::ExtractAuthDataForOutgoingCall() - successfully extracted:"
               << " username=" << username << ", userid=" << userId << ", srccallid=" << srcCallNbr
               << ", HasEncryptionHexKey=" << (encryption ? "Yes" : "No"));
  return true;
}

void AuthenticationData::PrintOn(std::ostream& strm) const
{
  strm << "username=" << username << " userid=" << userId << " srccallid=" << srcCallNbr
       << " mediakey=" << FCRedactSecret(mediaKey.View()) << " encryption=" << (encryption ? "on" : "off");
}
