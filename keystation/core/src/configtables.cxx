/*
 * Holds two fixed tables: the list of known settings, and the setter rows that tie a setter's name
 * to the settings it changes and to its skip rule, flags and logging. Both are built on first use
 * and then stay constant, so references and pointers into them remain valid while the program
 * runs. FindSetter is the lookup by name over the second table. Each setting used by a setter row
 * also appears in the first list, but the reverse does not hold: DataTimeout and LoginTimeout, for
 * example, are listed without a setter row.
 */
#include <keystation/configtables.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ConfigTables {

// Gives code that must walk the settings one place to do so. The list holds addresses, not copies,
// so an entry can be compared by pointer with the setting or second setting of a setter row. A new
// setting does not get in by being declared; it has to be added here by hand, and one with a
// setter needs a row in AllSetters as well.
const std::vector<const Setting*>& AllSettings()
{
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together. It also lets other static initialisers call this function
  // without depending on the order in which source files are initialised.
  static const std::vector<const Setting*> all = {
      &TraceLevel,
      &Encryption,
      &DataTimeout,
      &MediaTimeout,
      &LoginTimeout,
      &PlayDevice,
      &PrefPlayDevice,
      &RecordDevice,
      &PrefRecordDevice,
      &RingDevice,
      &PrefRingDevice,
      &HandsFreePlayDevice,
      &PrefHandsFreePlayDevice,
      &HandsFreeRecordDevice,
      &PrefHandsFreeRecordDevice,
      &Sound2,
      &Sound3,
      &SoundOther,
      &UseTos,
      &Tos,
      &SecondaryDeviceAvailable,
      &UseHandsFree,
      &IniVersion,
      &MosId,
      &LossProtection,
      &AutoStart,
      &UserName,
      &ArchiveChat,
      &AdvancedMode,
      &SoundChannelBuffer,
      &SimpleAudioConfig,
      &SilenceDetect,
      &EchoTail,
      &EchoCancel,
      &NoiseFilter,
      &Agc,
      &Vad,
      &EchoSuppressDb,
      &EchoSuppressActiveDb,
      &NoiseSuppressDb,
      &AgcLevel,
      &AgcMaxGainDb,
      &AgcIncrementDbs,
      &AgcDecrementDbs,
      &LocalOutputGain,
      &LocalInputGain,
      &LocalInputMute,
      &LocalOutputMute,
      &Bandwidth,
      &FrameSize,
      &Jitter,
      &RtpPorts,
      &DeleteCodecs,
      &Codec,
      &CodecFamily,
      &UseMediaIp,
      &LoginServer,
      &MediaServer,
      &IdleTime,
      &AutoConnect,
      &TalkLatchEnabled,
      &UpdateVersion,
      &UpdateUrl,
      &QntNetworkTimeout,
      &QntJitterMin,
      &QntJitterMax,
      &QntFrameSize,
      &QntEncryption,
      &QntLossProtection,
      &QntSildectAdaptivePeriod,
      &QntSildectSignalDeadband,
      &QntSildectSilenceDeadband,
      &QntSoundChannelBuffer,
      &QntCodec,
      &QntNetworkType,
      &QntBufferListLan,
      &QntBufferListWan,
      &QntBufferListInternet,
      &QntBufferLevelInternet,
      &NubraListenIP,
      &NubraListenPort,
      &TrunkhostAgc,
      &TrunkhostPath,
      &TrunkhostLocalDisable,
      &TrunkhostLastInputDevice,
      &TrunkhostLastOutputDevice,
      &DebugMode,
      &PasswordFileKey,
      &EncryptionRequired,
      &MediaKeyIncoming,
      &PasswordSalt,
      &RatesSpeexNarrow,
      &RatesSpeexWide,
      &RatesSpeexUWide,
      &RatesG722,
      &RatesLinear,
      &AutoAnswer,
      &AutoAnswerContacts,
      &OnlineUserStatus,
      &IfbConf,
      &IfbAutoJoin,
      &IfbOnAir,
  };
  return all;
}

namespace {
// Short names that keep the rows below to one or two lines. The flags are combined with a bitwise
// or: EnableNoiseFilter carries Conn | Snd, while 0 means that the row sets no flag.
constexpr int Conn = FlagConnection;
// Used by one row, QuintarConfig::SetNetworkType; the other QuintarConfig rows carry no flag, even
// where the plain setter of the same name carries Conn.
constexpr int Qnt = FlagQntConnection;
// Carried by the echo, noise filter, AGC and VAD rows, but not by the gain and mute rows, which
// have flags 0.
constexpr int Snd = FlagSoundChannel;
constexpr SkipRule Yes = SkipRule::Yes;
constexpr SkipRule No = SkipRule::No;
// A third choice beside Yes and No, used by SetUseHandsFree, SetCodecFamily and
// QuintarConfig::SetLossProtectionLevel. Keep it when editing those rows, since the rule is chosen
// per setter and not per group.
constexpr SkipRule AfterLog = SkipRule::AfterLog;
}  // namespace

// Each row gives, in this order: setter name, setting, second setting or null, skip rule, flags,
// log level and log text. The rows are filled by position, so a swapped flag and log level would
// still compile, both being plain numbers. A second setting appears where one call concerns two
// values: the device selectors pair a device with its Pref entry, and SetLocalMute pairs input
// with output. SetSecondaryDeviceAvailable has level 0 and an empty text.
const std::vector<Setter>& AllSetters()
{
  // Names must be unique, because the lookup stops at the first match. The "QuintarConfig::"
  // prefix is part of the name and keeps, for instance, its SetJitterRange apart from the plain
  // SetJitterRange.
  static const std::vector<Setter> all = {
      // Settings
      {"SetTraceLevel", &TraceLevel, nullptr, Yes, 0, 4, "[CORE][CONFIG]SetTraceLevel:"},
      {"SelectPlayerSoundDevice", &PlayDevice, &PrefPlayDevice, Yes, 0, 4, "[CORE][CONFIG]SelectPlayerSoundDevice:"},
      {"SelectRecorderSoundDevice", &RecordDevice, &PrefRecordDevice, Yes, 0, 4,
       "[CORE][CONFIG]SelectRecorderSoundDevice:"},
      {"SelectRingDevice", &RingDevice, &PrefRingDevice, Yes, 0, 4, "[CORE][CONFIG]SelectRingDevice:"},
      {"SetPlayerHandsFreeDevice", &HandsFreePlayDevice, &PrefHandsFreePlayDevice, Yes, 0, 4,
       "[CORE][CONFIG]SetPlayerHandsFreeDevice:"},
      {"SetRecorderHandsFreeDevice", &HandsFreeRecordDevice, &PrefHandsFreeRecordDevice, Yes, 0, 4,
       "[CORE][CONFIG]SetRecorderHandsFreeDevice:"},
      {"SetUseHandsFree", &UseHandsFree, nullptr, AfterLog, 0, 4, "[CORE][CONFIG]SetUSe HandsFree:"},
      {"SetSecondaryDeviceAvailable", &SecondaryDeviceAvailable, nullptr, Yes, 0, 0, ""},
      {"SetVoipNetworkTimeout", &MediaTimeout, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetVoipNetworkTimeout:"},
      {"SetIniVersion", &IniVersion, nullptr, Yes, 0, 4, "[CORE][CONFIG]SetIniVersion: iniVersion="},
      {"SetEncryption", &Encryption, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetEncryption:"},
      {"SetLossProtectionLevel", &LossProtection, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetLossProtectionLevel:"},
      // General
      {"SetAutoLogin", &AutoStart, nullptr, No, 0, 4, "[CORE][CONFIG]Set Autostart (AutoLogin):"},
      {"SetUserName", &UserName, nullptr, No, 0, 4, "[CORE][CONFIG]SetUserName:"},
      {"SetArchiveChat", &ArchiveChat, nullptr, No, 0, 4, "[CORE][CONFIG]SetArchiveChat, archive="},
      {"SetAdvancedMode", &AdvancedMode, nullptr, No, 0, 4, "[CORE][CONFIG]SetAdvancedMode="},
      {"SetSoundChannelBufferLevel", &SoundChannelBuffer, nullptr, Yes, 0, 8,
       "[CORE][CONFIG]SetSoundChannelBufferLevel="},
      {"SetCodecSimpleMode", &SimpleAudioConfig, nullptr, Yes, 0, 8, "[CORE][CONFIG]SetCodecSimpleMode="},
      // Audio Config
      {"SetEchoTail", &EchoTail, nullptr, Yes, Snd, 4, "[CORE][CONFIG]SetEchoTail:"},
      {"EnableEchoCancel", &EchoCancel, nullptr, Yes, Snd, 4, "[CORE][CONFIG]EnableEchoCancel:"},
      {"EnableNoiseFilter", &NoiseFilter, nullptr, Yes, Conn | Snd, 4, "[CORE][CONFIG]EnableNoiseFilter:"},
      {"EnableAGC", &Agc, nullptr, Yes, Snd, 4, "[CORE][CONFIG]EnableAGC:"},
      {"EnableVAD", &Vad, nullptr, Yes, Snd, 4, "[CORE][CONFIG]EnableVAD:"},
      {"SetLocalOutputGain", &LocalOutputGain, nullptr, No, 0, 16, "[CORE][CONFIG]SetLocalOutputGain:"},
      {"SetLocalInputGain", &LocalInputGain, nullptr, No, 0, 16, "[CORE][CONFIG]SetLocalIntputGain:"},
      {"SetLocalMute", &LocalInputMute, &LocalOutputMute, No, 0, 4, "[CORE][CONFIG]SetLocalMute:"},
      {"SetJitterRange", &Jitter, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetJitterRange: minJitter="},
      {"SetBandwidth", &Bandwidth, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetBandwidth:"},
      {"SetCodecFrameSize", &FrameSize, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetCodecFrameSize:"},
      {"SetCodec", &Codec, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetCodec:"},
      {"SetCodecFamily", &CodecFamily, nullptr, AfterLog, Conn, 4, "[CORE][CONFIG]SetCodecFamily:"},
      {"SetSilenceDetectMode", &SilenceDetect, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetSilenceDetectMode:"},
      // Client Config
      {"EnableMediaIp", &UseMediaIp, nullptr, Yes, Conn, 4, "[CORE][CONFIG]EnableMediaIp:"},
      {"SetLoginServer", &LoginServer, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetLoginServer:"},
      {"SetMediaServer", &MediaServer, nullptr, Yes, Conn, 4, "[CORE][CONFIG]SetMediaServer:"},
      {"SetTalkLatchEnabled", &TalkLatchEnabled, nullptr, No, 0, 4, "[CORE][CONFIG]SetTalkLatchEnabled:"},
      {"SetAutoConnect", &AutoConnect, nullptr, No, 0, 4, "[CORE][CONFIG]SetAutoConnect:"},
      {"SetProductUpdateVersion", &UpdateVersion, nullptr, No, 0, 8, "[CORE][CONFIG]SetProductUpdateVersion="},
      {"SetProductUpdateUrl", &UpdateUrl, nullptr, No, 0, 8, "[CORE][CONFIG]SetProductUpdateUrl="},
      // trunkhost
      {"SetTrunkhostLastSelectedInputDevice", &TrunkhostLastInputDevice, nullptr, Yes, 0, 4,
       "[CORE][CONFIG]SetTrunkhostLastSelectedInputDevice: inDevice="},
      {"SetTrunkhostLastSelectedOutputDevice", &TrunkhostLastOutputDevice, nullptr, Yes, 0, 4,
       "[CORE][CONFIG]SetTrunkhostLastSelectedOutputDevice: outDevice="},
      // per user
      {"SetAutoAnswerMode", &AutoAnswer, nullptr, Yes, 0, 4, "[CORE][CONFIG]SetAutoAnswerMode:"},
      {"SetAutoAnswerContacts", &AutoAnswerContacts, nullptr, No, 0, 4, "[CORE][CONFIG]Set Auto Answer, size:"},
      {"SetOnlineUserStatus", &OnlineUserStatus, nullptr, No, 0, 4, "[CORE][CONFIG]SetOnlineUserStatus "},
      {"SetDefaultIFBConf", &IfbConf, nullptr, Yes, 0, 4, "[CORE][CONFIG]SetDefaultIFBConf: ifbConf="},
      {"SetAutoJoinIFB", &IfbAutoJoin, nullptr, Yes, 0, 4, "[CORE][CONFIG]SetAutoJoinIFB: autoJoin="},
      {"SetOnAirStatus", &IfbOnAir, nullptr, No, 0, 4, "[CORE][CONFIG]SetOnAirStatus: bOnAir="},
      // Quintar Config
      {"QuintarConfig::SetJitterRange", &QntJitterMin, nullptr, Yes, 0, 4,
       "[CORE][CONFIG_QNT]SetJitterRange: minJitter="},
      {"QuintarConfig::SetCodecFrameSize", &QntFrameSize, nullptr, Yes, 0, 4,
       "[CORE][CONFIG_QNT]SetCodecFrameSize: nFrameSize="},
      {"QuintarConfig::SetEncryption", &QntEncryption, nullptr, Yes, 0, 4, "[CORE][CONFIG_QNT]SetEncryption: eMode="},
      {"QuintarConfig::SetLossProtectionLevel", &QntLossProtection, nullptr, AfterLog, 0, 4,
       "[CORE][CONFIG_QNT]SetLossProtectionLevel: nLevel="},
      {"QuintarConfig::SetSoundChannelBufferLevel", &QntSoundChannelBuffer, nullptr, Yes, 0, 4,
       "[CORE][CONFIG_QNT]SetSoundChannelBufferLevel:"},
      {"QuintarConfig::SetNetworkType", &QntNetworkType, nullptr, Yes, Qnt, 4, "[CORE][CONFIG_QNT]SetNetworkType:"},
  };
  return all;
}

// The name must be a non-null, zero-terminated string and is matched exactly, including case and
// any class prefix: "SetEncryption" and "QuintarConfig::SetEncryption" find different rows. The
// returned reference points into the static table, so callers may keep it.
const Setter& FindSetter(const char* name)
{
  // A linear scan, so the cost grows with the position of the row.
  for (const Setter& s : AllSetters())
    if (std::strcmp(s.name, name) == 0)
      return s;
  // A missing row is a programming error, not a user error, hence logic_error with the name in its
  // text. Returning some default row instead would let a misspelt name change the wrong setting.
  throw std::logic_error(std::string("no setter row for ") + name);
}

}  // namespace ConfigTables
