// The password store and the chat and call history of PelmarinConfig.
#include <keystation/config.h>

#include "configlog.h"

#include <keystation/configtables.h>
#include <keystation/historyfiles.h>
#include <keystation/passwordfile.h>

#include <platform/os.h>
#include <ptlib/tsamutex.h>

#include <openssl/crypto.h>

#include <ctime>

// ------------------------------------------------------------------ password store

PString PelmarinConfig::GetPasswordFilePath() const
{
  // Returns an empty path when InUserDataFolder does; RemovePasswordFiles and SetPassword both
  // test for that before they touch the disk.
  return InUserDataFolder("jaetun.log");
}

// Takes no lock itself; SetPassword calls it with m_lock already held.
void PelmarinConfig::RemovePasswordFiles() const
{
  const std::string path(GetPasswordFilePath());
  if (path.empty())
    return;
  PlatformOS::RemoveFile(path);
  // Also removes the temporary name that belongs to the atomic write, so a leftover from an
  // interrupted SetPassword does not keep an old password on disk.
  PlatformOS::RemoveFile(PlatformOS::AtomicTempName(path));
}

// An empty password deletes the stored one. Otherwise the password is encoded and written in one
// atomic step, and if encoding fails or there is no user data folder, the method returns before
// writing, so an earlier password file stays as it was.
void PelmarinConfig::SetPassword(const PString& password)
{
  // Held through encoding and writing, and GetPassword takes the same lock, so threads sharing
  // this object cannot read while a password is being replaced.
  TsaLockGuard guard(m_lock);
  CFGLOG(4, "[CORE][CONFIG]Set Password");
  if (password.IsEmpty()) {
    RemovePasswordFiles();
    return;
  }
  const std::string key(GetPasswordFileKey());
  CFGLOG(8, "[CORE][CONFIG]EncryptContents2");
  std::string plain(password);
  std::vector<uint8_t> file = CPasswordFile::Encode(plain, key);
  // The local plaintext copy is wiped before the result is checked, so the failure path clears it
  // too.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (file.empty()) {
    CFGLOG(2, "ERROR: pw encoding failed");
    return;
  }
  const std::string path(GetPasswordFilePath());
  if (path.empty()) {
    CFGLOG(2, "[CORE][CONFIG]Cannot write the password file: there is no user data folder");
    return;
  }
  std::string error;
  // Mode 0600 limits the file to its owner.
  if (!PlatformOS::WriteFileAtomic(path, file.data(), file.size(), 0600, &error))
    CFGLOG(2, "[CORE][CONFIG]Cannot write the password file " << path << ": " << error);
}

// Every failure gives an empty string, the same answer as for no stored password; only the log
// tells the cases apart.
PString PelmarinConfig::GetPassword() const
{
  TsaLockGuard guard(m_lock);
  std::vector<uint8_t> file;
  // The cap is the two-byte length field plus the largest length that field can hold.
  if (!PlatformOS::ReadFile(std::string(GetPasswordFilePath()), file, 2 + 65535))
    return PString();
  CPasswordFile::Record record;
  std::string reason;
  // ReadRecord stores the declared length before it looks for the body. A file cut short in its
  // body therefore still gets its length logged and checked below, with whole false.
  const bool whole = CPasswordFile::ReadRecord(file, record, &reason);
  const size_t length = record.declaredLength;
  if (length == 0)
    return PString();
  CFGLOG(8, "[CORE][CONFIG]Decryption\tEncoded data size is " << length);
  if (length < CPasswordFile::MinCipherLength || length % CPasswordFile::BlockLength != 0) {
    CFGLOG(4, "[CORE][CONFIG]WARNING Decryption\tData size is not a multiple of 16.. Error. ");
    return PString();
  }
  const std::string key(GetPasswordFileKey());
  // With an incomplete record nothing is decrypted, and the reason logged below is the one
  // ReadRecord left.
  std::optional<std::string> password =
      whole ? CPasswordFile::DecodeRecord(record.cipher, key, &reason) : std::optional<std::string>();
  if (!password) {
    CFGLOG(4, "[CORE][CONFIG]WARNING Decryption\tstored password not usable: " << reason);
    return PString();
  }
  PString result(*password);
  // The decoded copy can be wiped only after result has been built from it.
  OPENSSL_cleanse(password->data(), password->size());
  return result;
}

// ------------------------------------------------------------------ history and chat

PString PelmarinConfig::SoftPanelDataFolder() const
{
  return InUserDataFolder("softpaneldata");
}

PString PelmarinConfig::GetHistoryFilePath(const PString& userName) const
{
  const PString folder = SoftPanelDataFolder();
  // Without a folder the path stays empty; joining anyway would give "/name.dat" at the file
  // system root.
  return folder.IsEmpty() ? PString() : folder + "/" + PString(CHistoryFiles::HistoryFileName(std::string(userName)));
}

PString PelmarinConfig::GetChatFilePath(const PString& userName, const PString& contactId) const
{
  const PString folder = SoftPanelDataFolder();
  // User "anna" with contact "42" gives "anna-42.cht" inside the folder. ClearChatHistory relies
  // on this name form to find a user's chats.
  return folder.IsEmpty()
      ? PString()
      : folder + "/" + PString(CHistoryFiles::ChatFileName(std::string(userName), std::string(contactId)));
}

PStringArray PelmarinConfig::GetHistory(const PString& userName) const
{
  // Reading can create the file: ReadLines touches a path it cannot read and returns no lines.
  return PStringArray(CHistoryFiles::ReadLines(std::string(GetHistoryFilePath(userName))));
}

void PelmarinConfig::AddHistory(const PString& userName, const PString& line)
{
  CHistoryFiles::AppendLine(std::string(GetHistoryFilePath(userName)), std::string(line));
}

void PelmarinConfig::ClearHistory(const PString& userName)
{
  CFGLOG(4, "[CORE][CONFIG]ClearHistory, userName" << userName);
  PlatformOS::RemoveFile(std::string(GetHistoryFilePath(userName)));
}

PStringArray PelmarinConfig::GetChatHistory(const PString& userName, const PString& contactId) const
{
  return PStringArray(CHistoryFiles::ReadLines(std::string(GetChatFilePath(userName, contactId))));
}

// Messages in both directions go to the one file of this user and contact. Nothing is stored while
// chat archiving is off, and a message equal to the typing marker is dropped.
void PelmarinConfig::AddChatHistory(const PString& userName, const PString& contactId, const PString& message, int sent)
{
  if (!IsArchiveChat() || message == CHistoryFiles::TypingMarker)
    return;
  int lineFeeds = 0;
  // Only trailing line ends go; breaks inside the message survive because AppendLine escapes them.
  // "hi\r\n\n" is stored as "hi" and logs two line breaks.
  const std::string text = CHistoryFiles::StripTrailingLineEnds(std::string(message), &lineFeeds);
  for (int i = 0; i < lineFeeds; ++i)
    CFGLOG(16, "Found line Break !");
  // Nonzero sent names the user as sender, zero names the contact.
  const std::string sender(sent ? userName : contactId);
  CHistoryFiles::AppendLine(std::string(GetChatFilePath(userName, contactId)),
                            CHistoryFiles::FormatChatLine(std::time(nullptr), sender, text));
}

// Contact id "0" stands for all numeric contacts of the user; another id removes just its own
// file.
void PelmarinConfig::ClearChatHistory(const PString& userName, const PString& contactId)
{
  if (contactId != "0") {
    PlatformOS::RemoveFile(std::string(GetChatFilePath(userName, contactId)));
    return;
  }
  const std::string folder(SoftPanelDataFolder());
  // Names are gathered first and deleted afterwards, so the folder does not change while its
  // listing is being walked.
  std::vector<std::string> doomed;
  for (const std::string& name : PlatformOS::ListRegularFiles(folder)) {
    // With user "anna" this takes "anna-7.cht" but leaves "anna-bob.cht", because the contact part
    // must be decimal.
    if (CHistoryFiles::IsChatFileOf(name, std::string(userName))) {
      CFGLOG(8, "Found 1 File to delete:" << name);
      doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed)
    PlatformOS::RemoveFile(folder + "/" + name);
}
