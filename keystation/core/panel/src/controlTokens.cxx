/*
 * Supplies the two tokens for the trunk host's control service, from a settings file or else from
 * built-in values. Load starts with the built-in pair, so an early return still yields a complete
 * object. The file is checked and its mode narrowed before PConfig reads it by path. Each token is
 * then judged on its own, so a bad entry falls back without discarding the other one.
 */
#include <keystation/panel/controlTokens.h>

#include <soapenv/soapSupport.h>

#include <keystation/config.h>

#include <basekit/fcLogger.h>
#include <basekit/fcSettingsReport.h>
#include <basekit/fcUtf8.h>
#include <ptlib/config.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSection = "Control";
const char* const kAccessKey = "accessToken";
const char* const kConnectionKey = "connectionToken";

// Opens the file without following a link, tightens a mode wider than 0600
// and tells whether it is a regular file that can be read.
bool PrepareFile(const std::string& path)
{
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the type check below
  // then turns it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      FCLOG(8, "[NUBRA][TRUNKHOST] No control file " << path << ", the built-in tokens are used");
    else
      FCLOG(2,
            "[NUBRA][TRUNKHOST] Cannot read the control file " << path << ": " << std::strerror(errno)
                                                               << "; the built-in tokens are used");
    return false;
  }
  struct stat info {};
  // Asking the descriptor, not the path, ties the type, the mode and the later fchmod to the one
  // file that was opened.
  bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!usable) {
    FCLOG(2, "[NUBRA][TRUNKHOST] The control file " << path << " is not a regular file; the built-in tokens are used");
  } else if ((info.st_mode & 0177) != 0) {
    // Masking with 0600 can only take rights away: 0644 has 0044 in common with 0177 and becomes
    // 0600. A failure is logged, but the file is still used.
    if (::fchmod(fd, info.st_mode & 0600) == 0)
      FCLOG(4, "[NUBRA][TRUNKHOST] The control file " << path << " was readable by others; its mode is now 0600");
    else
      FCLOG(2,
            "[NUBRA][TRUNKHOST] Cannot narrow the mode of the control file " << path << ": " << std::strerror(errno));
  }
  ::close(fd);
  return usable;
}

// The value of key, or the default when it is missing or empty (logged
// without any value).
std::string ReadToken(PConfig& config, const std::string& path, const char* key, const char* dflt)
{
  const PString value = config.GetString(kSection, key, PString());
  if (value.IsEmpty()) {
    FCLOG(4, "[NUBRA][TRUNKHOST] The control file " << path << " has no " << key << "; the built-in one is used");
    return dflt;
  }
  // An empty refusal means the value is accepted; otherwise the text is the reason to log.
  const std::string refusal = FCUtf8Refusal(std::string("[") + kSection + "] " + key, std::string(value));
  if (!refusal.empty()) {
    FCLOG(2, "[NUBRA][TRUNKHOST] The control file " << path << ": " << refusal << "; the built-in one is used");
    return dflt;
  }
  return std::string(value);
}

}  // namespace

ControlTokens::ControlTokens() : m_accessToken(kDefaultAccessToken), m_connectionToken(kDefaultConnectionToken) {}

ControlTokens::~ControlTokens()
{
  SoapWipe(m_accessToken);
  SoapWipe(m_connectionToken);
}

ControlTokens ControlTokens::Load(const PString& path)
{
  ControlTokens tokens;
  const std::string file(path);
  if (file.empty()) {
    FCLOG(4, "[NUBRA][TRUNKHOST] No user data folder: the built-in tokens are used");
    return tokens;
  }
  if (!PrepareFile(file))
    return tokens;
  PConfig config(path, kSection);
  tokens.m_accessToken = ReadToken(config, file, kAccessKey, kDefaultAccessToken);
  tokens.m_connectionToken = ReadToken(config, file, kConnectionKey, kDefaultConnectionToken);
  FCLogSettingsFileReport(config, "[NUBRA][TRUNKHOST] ", &PelmarinConfig::IsSecretSetting);
  return tokens;
}
