// The settings of "softpanel.ini" as data: every key with its section, type and
// default, and every setter with its key, skip rule, change flags and log line.
// The getters and setters of PelmarinConfig and QuintarConfig read their rows
// from here, so a key, default or rule is changed in one place.
#pragma once

#include <vector>

namespace ConfigTables {

// Section name that stands for the per-user section (named by General/"username").
inline constexpr char UserSection[] = "\x01user";

enum class ValueType { Text, Int, Bool, Real, DeviceName };

struct Setting {
  const char* section;
  const char* key;
  ValueType type;
  const char* defaultValue;  // as text: "true"/"false" for booleans
};

// When a setter returns early because the value did not change.
enum class SkipRule {
  Yes,  // compare first, return before the log line when equal
  No,  // always log and write
  AfterLog,  // log first, then compare and return when equal
};

enum ChangeFlag {
  FlagNone = 0,
  FlagConnection = 1,
  FlagQntConnection = 2,
  FlagSoundChannel = 4,
};

struct Setter {
  const char* name;
  const Setting* setting;
  const Setting* altSetting;  // the "preferred" device key, or the output key of SetLocalMute
  SkipRule skip;
  int flags;
  int logLevel;  // 0: no log line
  const char* logText;  // text before the new value
};

// The placeholder host of the default server addresses; log-ins refuse it.
inline constexpr const char* PlaceholderServerHost = "server.invalid";

#define KS_SETTING(name, section, key, type, def) inline constexpr Setting name{section, key, ValueType::type, def};

// Settings
KS_SETTING(TraceLevel, "Settings", "tracelevel", Int, "2")
KS_SETTING(Encryption, "Settings", "encryption", Text, "AES")
KS_SETTING(DataTimeout, "Settings", "data_timeout", Int, "30")
KS_SETTING(MediaTimeout, "Settings", "media_timeout", Int, "45")
KS_SETTING(LoginTimeout, "Settings", "login_timeout", Int, "3000")
KS_SETTING(PlayDevice, "Settings", "playsounddevice", DeviceName, ".")
KS_SETTING(PrefPlayDevice, "Settings", "prefplaysounddevice", DeviceName, ".")
KS_SETTING(RecordDevice, "Settings", "recordsounddevice", DeviceName, ".")
KS_SETTING(PrefRecordDevice, "Settings", "prefrecsounddevice", DeviceName, ".")
KS_SETTING(RingDevice, "Settings", "ringsounddevice", DeviceName, ".")
KS_SETTING(PrefRingDevice, "Settings", "prefringsounddevice", DeviceName, ".")
KS_SETTING(HandsFreePlayDevice, "Settings", "handsfreeplaydevice", DeviceName, ".")
KS_SETTING(PrefHandsFreePlayDevice, "Settings", "prefhandsfreeplaydevice", DeviceName, ".")
KS_SETTING(HandsFreeRecordDevice, "Settings", "handsfreerecorddevice", DeviceName, ".")
KS_SETTING(PrefHandsFreeRecordDevice, "Settings", "prefhandsfreerecorddevice", DeviceName, ".")
KS_SETTING(Sound2, "Settings", "sound2", Text, "piano.wav")
KS_SETTING(Sound3, "Settings", "sound3", Text, "cello.wav")
KS_SETTING(SoundOther, "Settings", "sound", Text, "guitar.wav")  // "sound" + n for any other n
KS_SETTING(UseTos, "Settings", "usetos", Bool, "true")
KS_SETTING(Tos, "Settings", "tos", Int, "176")
KS_SETTING(SecondaryDeviceAvailable, "Settings", "secondarydeviceavailable", Bool, "false")
KS_SETTING(UseHandsFree, "Settings", "usehandsfree", Bool, "false")
KS_SETTING(IniVersion, "Settings", "version", Text, "")
KS_SETTING(MosId, "Settings", "mosid", Text, "mvr.sonvera.mos.1")
KS_SETTING(LossProtection, "Settings", "lossprotection", Int, "2")

// General
KS_SETTING(AutoStart, "General", "autostart", Bool, "true")
KS_SETTING(UserName, "General", "username", Text, "")
KS_SETTING(ArchiveChat, "General", "archiveChat", Bool, "true")
KS_SETTING(AdvancedMode, "General", "AdvancedMode", Bool, "false")
KS_SETTING(SoundChannelBuffer, "General", "scbuffer", Int, "1")
KS_SETTING(SimpleAudioConfig, "General", "simpleaudioconfig", Bool, "true")

// Audio Config
KS_SETTING(SilenceDetect, "Audio Config", "silenceDetect", Text, "Disabled")
KS_SETTING(EchoTail, "Audio Config", "echotail", Int, "256")
KS_SETTING(EchoCancel, "Audio Config", "echocancel", Bool, "true")
KS_SETTING(NoiseFilter, "Audio Config", "noisefilter", Bool, "true")
KS_SETTING(Agc, "Audio Config", "agc", Bool, "false")
KS_SETTING(Vad, "Audio Config", "vad", Bool, "true")
KS_SETTING(EchoSuppressDb, "Audio Config", "echoSuppressDb", Int, "-40")
KS_SETTING(EchoSuppressActiveDb, "Audio Config", "echoSupressActiveDb ", Int, "-15")
KS_SETTING(NoiseSuppressDb, "Audio Config", "noiseSuppressDb ", Int, "-15")
KS_SETTING(AgcLevel, "Audio Config", "agcLevel", Real, "8000.0")
KS_SETTING(AgcMaxGainDb, "Audio Config", "agcMaxGainDb", Int, "30")
KS_SETTING(AgcIncrementDbs, "Audio Config", "agcIncrementDbs", Int, "12")
KS_SETTING(AgcDecrementDbs, "Audio Config", "agcDecrementDbs", Int, "-40")
KS_SETTING(LocalOutputGain, "Audio Config", "localoutputgain", Int, "10")
KS_SETTING(LocalInputGain, "Audio Config", "localinputgain", Int, "20")
KS_SETTING(LocalInputMute, "Audio Config", "localinputmute", Bool, "false")
KS_SETTING(LocalOutputMute, "Audio Config", "localoutputmute", Bool, "false")
KS_SETTING(Bandwidth, "Audio Config", "Bandwidth", Int, "0")
KS_SETTING(FrameSize, "Audio Config", "framesize", Int, "20")
KS_SETTING(Jitter, "Audio Config", "jitter", Text, "60-800")
KS_SETTING(RtpPorts, "Audio Config", "rtpPorts", Text, "5000-5050")
KS_SETTING(DeleteCodecs, "Audio Config", "deleteCodecs", Text, "")
KS_SETTING(Codec, "Audio Config", "codec", Text, "SpeexWide-27.80k")
KS_SETTING(CodecFamily, "Audio Config", "codecFamily", Text, "SpeexWide")

// Client Config
KS_SETTING(UseMediaIp, "Client Config", "usemediaip", Bool, "false")
KS_SETTING(LoginServer, "Client Config", "loginserver", Text, "server.invalid:6001")
KS_SETTING(MediaServer, "Client Config", "mediaserver", Text, "server.invalid:6001")
KS_SETTING(IdleTime, "Client Config", "IdleTime", Int, "5")
KS_SETTING(AutoConnect, "Client Config", "autoconnect", Bool, "true")
KS_SETTING(TalkLatchEnabled, "Client Config", "talkLatchEnabled", Bool, "true")
KS_SETTING(UpdateVersion, "Client Config", "updateVersion", Text, "")
KS_SETTING(UpdateUrl, "Client Config", "updateURL", Text, "")

// Quintar Config
KS_SETTING(QntNetworkTimeout, "Quintar Config", "network_timeout", Int, "10")
KS_SETTING(QntJitterMin, "Quintar Config", "jitter", Text, "60-200")  // read for the minimum
KS_SETTING(QntJitterMax, "Quintar Config", "jitter", Text, "50-250")  // read for the maximum
KS_SETTING(QntFrameSize, "Quintar Config", "frameSize", Int, "16")
KS_SETTING(QntEncryption, "Quintar Config", "encryption", Text, "Disabled")
KS_SETTING(QntLossProtection, "Quintar Config", "lossProtectionLevel", Int, "0")
KS_SETTING(QntSildectAdaptivePeriod, "Quintar Config", "sildectAdaptivePeriod", Int, "800")
KS_SETTING(QntSildectSignalDeadband, "Quintar Config", "sildectSignalDeadband", Int, "10")
KS_SETTING(QntSildectSilenceDeadband, "Quintar Config", "sildectSilenceDeadband", Int, "400")
KS_SETTING(QntSoundChannelBuffer, "Quintar Config", "scbuffer", Int, "1")
KS_SETTING(QntCodec, "Quintar Config", "codec", Text, "G.722LL-64.00k")
KS_SETTING(QntNetworkType, "Quintar Config", "networktype", Int, "3")
KS_SETTING(QntBufferListLan, "Quintar Config", "bufferlist.LAN", Text, "3,4,6")
KS_SETTING(QntBufferListWan, "Quintar Config", "bufferlist.WAN", Text, "4,5,7")
KS_SETTING(QntBufferListInternet, "Quintar Config", "bufferlist.INTERNET", Text, "5,6,8")
KS_SETTING(QntBufferLevelInternet, "Quintar Config", "bufferlevel.INTERNET", Text, "2,3,5")

// Control
KS_SETTING(NubraListenIP, "Control", "nubraListenIP", Text, "127.0.0.1")
KS_SETTING(NubraListenPort, "Control", "nubraListenPort", Int, "8009")

// trunkhost
KS_SETTING(TrunkhostAgc, "trunkhost", "agc", Bool, "false")
KS_SETTING(TrunkhostPath, "trunkhost", "path", Text, "trunkhost/trunkhost")
KS_SETTING(TrunkhostLocalDisable, "trunkhost", "local_disable", Bool, "false")
KS_SETTING(TrunkhostLastInputDevice, "trunkhost", "lastSelectedInputDevice", Text, "")
KS_SETTING(TrunkhostLastOutputDevice, "trunkhost", "lastSelectedOutputDevice", Text, "")

// Advanced
KS_SETTING(DebugMode, "Advanced", "debugmode", Bool, "false")
KS_SETTING(PasswordFileKey, "Advanced", "passwordFileKey", Text, "9071305928463150")
KS_SETTING(EncryptionRequired, "Advanced", "encryptionRequired", Bool, "true")
KS_SETTING(MediaKeyIncoming, "Advanced", "mediakeyIncoming", Text, "")
KS_SETTING(PasswordSalt, "Advanced", "passwordSalt", Text, "7qtrelbnz")

// Codec Definition (key = codec family)
KS_SETTING(RatesSpeexNarrow, "Codec Definition", "SpeexNarrow", Text, "8.00;15.00;24.60")
KS_SETTING(RatesSpeexWide, "Codec Definition", "SpeexWide", Text, "9.80;16.80;42.20")
KS_SETTING(RatesSpeexUWide, "Codec Definition", "SpeexUWide", Text, "9.55;18.60;44.00")
KS_SETTING(RatesG722, "Codec Definition", "G.722", Text, "64.00;64.00;64.00")
KS_SETTING(RatesLinear, "Codec Definition", "linear", Text, "256.00;256.00;256.00")

// The per-user section
KS_SETTING(AutoAnswer, UserSection, "autoAnswerMode", Text, "")
KS_SETTING(AutoAnswerContacts, UserSection, "autoAnswerContacts", Text, "")
KS_SETTING(OnlineUserStatus, UserSection, "onlineuserstatus", Int, "4")
KS_SETTING(IfbConf, UserSection, "ifb_conf", Text, "")
KS_SETTING(IfbAutoJoin, UserSection, "ifb_autojoin", Bool, "false")
KS_SETTING(IfbOnAir, UserSection, "ifb_onair", Bool, "false")

#undef KS_SETTING

// Every setting above.
const std::vector<const Setting*>& AllSettings();

// Every setter with its row.
const std::vector<Setter>& AllSetters();

// The row of a setter by its name ("SetEchoTail", "QuintarConfig::SetNetworkType").
const Setter& FindSetter(const char* name);

}  // namespace ConfigTables
