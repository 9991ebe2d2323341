// The keys of one call taken from the user part of its call string:
// "username=..:userid=..:srccallid=..:mediakey=..[:encryption=off]".
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <string>

class AuthenticationData : public PObject {
  PCLASSINFO(AuthenticationData, PObject);

 public:
  AuthenticationData();
  ~AuthenticationData() override;

  /// Fills the record from the user part of an outgoing call string.
  bool ExtractAuthDataForOutgoingCall(const PString& userPart);
  /// Sets the source call number when it lies in its direction's range:
  /// outgoing 1..16383, incoming 16384..32767.
  bool SetSrcCallNbr(bool incoming, int number);
  /// Empties the media key, zeroes the call number and user id, encryption on.
  void Reset();

  const PString& GetUsername() const { return username; }
  int GetSrcCallNbr() const { return srcCallNbr; }
  uint32_t GetUserId() const { return userId; }
  bool IsEncryptionEnabled() const { return encryption; }
  const PString& GetMediaKey() const { return mediaKey; }

  void SetUsername(const PString& name) { username = name; }
  void SetUserId(uint32_t id) { userId = id; }
  void SetEncryption(bool on) { encryption = on; }
  void SetMediaKey(const PString& key) { mediaKey = key; }

  /// The one rule for a key token of a user part (tokens are separated by
  /// ':'): the token begins with the key's name, and its value is what
  /// follows the key and one more character, whichever character that is
  /// ("mediakey=<hex>", "mediakey#<hex>", ...).
  static bool IsKeyToken(const std::string& token, const char* key);
  /// Value of the first key token for key; empty when there is none.
  static PString GetKeyValue(const PStringArray& tokens, const char* key);
  /// A user part for the log: the value of every media key token (by the
  /// rule above) is masked, and every other secret as FCRedact masks it.
  static std::string RedactUserPart(const std::string& userPart);
  /// A whole party text ("[iax2:]user part@address...") for the log: the
  /// user part (everything before the last '@') as RedactUserPart masks it.
  static std::string RedactPartyText(const std::string& party);

  /// Never shows the media key.
  void PrintOn(std::ostream& strm) const override;

 protected:
  PString username;
  int srcCallNbr;
  uint32_t userId;
  bool encryption;
  PString mediaKey;
};
