// The trunk host's settings store: every setting of "trunkhost.ini" with its
// default, read and written through the process's PConfig.
//
// The process opens the file (default section "Settings") and attaches it
// before any other thread starts; the store never owns or deletes it. Until a
// file is attached every getter returns its default and setters write
// nothing. Each get or set is one PConfig access (PConfig locks and checks the
// file itself), so nothing on a per-packet path should read settings: callers
// read them when a call is set up.
//
// Integer and boolean getters return a 32-bit integer (booleans as 0 or 1).
// Setters compare with their own (normalised) getter first and write the raw
// value given only when it differs; they return 1 when they wrote, 0 when
// the value was already in force or no file is attached (nothing was
// stored), and kNotStored when the file could not be written: the value in
// force then stays what the file holds (PConfig takes the change back), and
// WhyNotStored says why. A write that finds no file (deleted while the
// program runs) makes a new one holding only what is written from then on,
// which a level-2 line says before the write.
//
// Secrets (the interface-control access tokens, the IVP candidate key, the
// media key of connections without log-in, the log-in salt) are named here
// once: IsSecretKeyName knows their keys as the configuration-string parser
// reads them, and the parser's log lines, RedactConfigurationString (which
// masks them in a configuration string by the parser's own reading) and
// IsSecretKey go by it; ReadConfigurationValue never returns them. Texts a
// request brought are written to the log with their control characters
// escaped (FCEscapeControls).
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class PConfig;

class TrunkhostConfig : public PObject {
  PCLASSINFO(TrunkhostConfig, PObject)

 public:
  /// The process-wide store (created on first use, never deleted).
  static TrunkhostConfig& Instance();

  /// What a setter returns when the settings file could not be written.
  static constexpr int32_t kNotStored = -1;

  /// Attaches the process's settings file (not owned); null detaches.
  void Attach(PConfig* config) { m_config.store(config); }
  PConfig* GetConfig() const { return m_config.load(); }
  /// Why a write stored nothing, in words for a log line: no settings file
  /// is open, or the file (named) could not be written, with the reason.
  std::string WhyNotStored() const;

  // ---- Settings -----------------------------------------------------------
  int32_t GetTraceLevel() const;
  int32_t GetThrowFileCount() const;
  int32_t GetThrowFileMaxSize() const;
  PString GetCurrentFilename() const;
  int32_t GetCurrentFilesize() const;
  PString GetCurrentVersionName() const;

  // ---- Control ------------------------------------------------------------
  /// The port settings read a number from 0 to 65535 (0: any free port);
  /// an absent or empty value reads as the default. Any other value is
  /// refused: -1, and refused (when given) receives the value as written,
  /// for the caller's log line.
  int32_t GetNubraListenPort(std::string* refused = nullptr) const;
  int32_t GetNubraEncryption() const;
  PString GetNubraKeyFile() const;
  /// Token every interface-control request must carry.
  PString GetNubraAccessToken() const;
  /// Token of the interface-control connection operations.
  PString GetNubraConnectionToken() const;
  /// Address the interface-control server binds ("0.0.0.0": every
  /// interface).
  PString GetNubraListenAddress() const;
  /// 1: the interface-control server offers its file transfer.
  int32_t GetNubraFileTransfer() const;

  // ---- Connection ---------------------------------------------------------
  /// A port setting as GetNubraListenPort reads one.
  int32_t GetIvpBaseListenPort(std::string* refused = nullptr) const;
  int32_t GetEncryption() const;
  int32_t SetEncryption(int32_t value);
  int32_t GetNetworkTimeout() const;
  int32_t GetKeepAliveTime() const;
  int32_t GetMaxAutoReconnectTries() const;
  int32_t GetAutoReconnectInterval() const;
  int32_t GetLossProtectionLevel() const;
  int32_t SetLossProtectionLevel(int32_t value);
  /// The key an incoming NEW must use (32 hexadecimal digits).
  PString GetIvpCandidateKey() const;
  /// Media key of connections without log-in; no built-in value.
  PString GetNoLoginMediaKey() const;
  /// Salt of the log-in digest.
  PString GetLoginSalt() const;

  // ---- General ------------------------------------------------------------
  PString GetMasterUserName() const;
  int32_t SetMasterUserName(const PString& value);
  int32_t GetMasterUserId() const;
  int32_t SetMasterUserId(int32_t value);

  // ---- Audio --------------------------------------------------------------
  PString GetLastInputApi() const;
  void SetLastInputApi(const PString& value);
  PString GetLastInputDevice() const;
  void SetLastInputDevice(const PString& value);
  PString GetLastOutputApi() const;
  void SetLastOutputApi(const PString& value);
  PString GetLastOutputDevice() const;
  void SetLastOutputDevice(const PString& value);
  int32_t GetCodec() const;
  int32_t SetCodec(int32_t value);
  int32_t GetCodecSamplingRate() const;
  int32_t SetCodecSamplingRate(int32_t value);
  int32_t GetCodecFrameDuration() const;
  int32_t SetCodecFrameDuration(int32_t value);
  int32_t GetJbMinimumJitter() const;
  int32_t GetJbExpectedJitter() const;
  int32_t GetJbMaximumBuffer() const;
  int32_t GetJbReduceWaitingPeriod() const;
  int32_t GetJbDeleteOnReduction() const;
  int32_t SetJitterBufferParameters(int32_t minimumJitter, int32_t expectedJitter, int32_t maximumBuffer,
                                    int32_t reduceWaitingPeriod, int32_t deleteOnReduction);
  int32_t GetSilenceDetection() const;
  int32_t SetSilenceDetection(int32_t value);
  int32_t GetSilenceSuppression() const;
  int32_t SetSilenceSuppression(int32_t value);
  int32_t GetSilenceSuppressAdaptivePeriod() const;
  int32_t GetSilenceSuppressSignalDeadband() const;
  int32_t GetSilenceSuppressSilenceDeadband() const;
  int32_t GetVoiceActivityDetection() const;
  int32_t SetVoiceActivityDetection(int32_t value);
  int32_t GetAutoGainControl() const;
  int32_t SetAutoGainControl(int32_t value);
  int32_t GetEchoCancelation() const;
  int32_t SetEchoCancelation(int32_t value);
  int32_t GetNoiseFilter() const;
  int32_t SetNoiseFilter(int32_t value);
  int32_t GetDriverSamplingRate() const;
  int32_t SetDriverSamplingRate(int32_t value);
  int32_t GetIsDriverAlignedToCodecSamplingRate() const;
  int32_t GetDriverCaptureBufferSize() const;
  int32_t GetDriverPlaybackBufferSize() const;
  int32_t GetAlsaChannelInterleaved() const;
  PString GetJackDeviceName() const;
  int32_t GetAudioManagerType() const;
  PString GetAudioManagerName() const;
  PString GetFileDeviceName() const;
  int32_t GetNbrInputFileChannels() const;
  int32_t GetNbrOutputFileChannels() const;
  PString GetOutputFile() const;
  PString GetInputFile() const;
  /// How often each call's statistics are copied into its task and started
  /// again (ms): 10000; 0 or less is the default, at least 100.
  int32_t GetStatisticsPeriod() const;
  static constexpr int32_t kDefaultStatisticsPeriodMs = 10000;
  static constexpr int32_t kMinimumStatisticsPeriodMs = 100;

  // ---- version --------------------------------------------------------------
  /// "2.7.1.1" with every '.' replaced by the separator, then "_win32" (the
  /// media server reads that suffix).
  static PString GetVersion(char separator);
  static int32_t GetMajorVersion() { return 2; }
  static int32_t GetMinorVersion() { return 7; }
  static int32_t GetBuildVersion() { return 1; }
  static int32_t GetPatchVersion() { return 1; }

  // ---- helper contexts: accepted and not kept -------------------------------
  void SetHelperValue(bool input, const PString& key, const PString& value);
  PString GetHelperValue(bool input, const PString& key) const;
  PString GetHelperConfiguration(bool input) const;

  // ---- configuration strings ------------------------------------------------
  /// Applies a configuration string ("Audio|codec=32,noiseFilter~1;..."):
  /// whitespace is removed first, malformed entries and pairs are logged and
  /// skipped, values equal to the stored text are not written again. A value
  /// is not stored (logged, counted as skipped) when no file is attached,
  /// when the file refuses the section or key name (PConfig::IsValidSection,
  /// IsValidKey), when it is a port setting the program would refuse at
  /// start (IsPortKey: not a number from 0 to 65535), or when the file cannot
  /// be written (one level-2 line names every such value and the reason; what
  /// reads back is what the file holds). A port setting written is logged at
  /// level 2: it takes effect at the next start. Returns the number of
  /// values written; skipped, when given, receives the number of entries and
  /// pairs that did not parse or were not stored.
  int ApplyConfigurationString(const char* configString, int* skipped = nullptr);
  /// Reads one value addressed as "section:key" (or "helper@context:key").
  /// False for a malformed key, an empty value, or a secret setting (whose
  /// value is never handed out this way).
  bool ReadConfigurationValue(const char* configKey, std::string& value) const;

  /// Whether section/key names a port setting (Control|nubraListenPort,
  /// Connection|ivpBaseListenPort; names compare ignoring case).
  static bool IsPortKey(const std::string& section, const std::string& key);
  /// A port setting's text as the program reads it: blanks around it
  /// ignored, empty gives dflt, a number from 0 to 65535 that number, anything
  /// else -1.
  static int32_t PortValue(const std::string& written, int32_t dflt);
  /// A key (or section) as the configuration-string parser reads it: its
  /// blanks, tabs, CRs and LFs removed, wherever they stand.
  static std::string KeyAsRead(std::string_view written);
  /// Whether a key, as the parser reads it, is a secret setting's, in
  /// whatever section (compared ignoring case).
  static bool IsSecretKeyName(std::string_view key);
  /// Whether section/key names a secret setting (both as the parser reads
  /// them, compared ignoring case).
  static bool IsSecretKey(const std::string& section, const std::string& key);
  /// The string as written, for logging, with "***" in place of the value
  /// of every pair whose key the parser reads as a secret's (the blanks
  /// around it included), and in place of everything after the first '=' or
  /// '~' of a piece whose key cannot be known: an entry or pair that does
  /// not parse, an entry whose section holds '=' or '~', a pair whose key the
  /// settings file refuses. Control characters are kept: a log line
  /// escapes them.
  static std::string RedactConfigurationString(const std::string& configString);

 private:
  TrunkhostConfig() = default;

  /// The level-2 line of a port setting written: when it takes effect and
  /// what a controlling panel needs.
  static void LogPortChange(const std::string& section, const std::string& key, const std::string& value);
  int32_t Integer(const char* section, const char* key, int32_t dflt) const;
  int32_t Port(const char* section, const char* key, int32_t dflt, std::string* refused) const;
  int32_t Boolean(const char* section, const char* key, bool dflt) const;
  PString Text(const char* section, const char* key, const char* dflt) const;
  /// 1 written; 0 when no file is attached; kNotStored when the file could
  /// not be written.
  int32_t WriteInteger(const char* section, const char* key, int32_t value);
  int32_t WriteBoolean(const char* section, const char* key, bool value);
  int32_t WriteText(const char* section, const char* key, const PString& value);

  std::atomic<PConfig*> m_config{nullptr};
};
