// The trunk host's settings store over a real ini file in a temporary folder.
#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

// Each test runs against the one TrunkhostConfig that Instance() returns, so a test gets its own
// settings only by attaching a PConfig over an ini file in its own temporary folder. Open may be
// called again within a test to start from new contents; a test that never calls it runs with no
// store attached.
class TrunkhostConfigTest : public testing::Test {
 protected:
  // The text is written before the PConfig is built on it. On a second call the assignment to
  // m_file destroys the earlier PConfig, whose address the shared instance was given, so Attach
  // has to follow at once with no settings read in between.
  void Open(const std::string& contents = "")
  {
    testsupport::TempFolder::Write(Path(), contents);
    m_file = std::make_unique<PConfig>(PString(Path()), PString("Settings"));
    Config().Attach(m_file.get());
  }
  // Runs before the fixture's members are destroyed, so the shared instance, which outlives the
  // test, drops its raw pointer while m_file still exists.
  void TearDown() override { Config().Attach(nullptr); }
  std::string Path() const { return m_dir.File("trunkhost.ini"); }
  std::string FileText() const { return testsupport::TempFolder::Read(Path()); }
  static TrunkhostConfig& Config() { return TrunkhostConfig::Instance(); }

  // Declared before m_file and therefore destroyed after it: the PConfig goes while its folder is
  // still there.
  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
};

using IntGetter = std::function<int32_t(const TrunkhostConfig&)>;
using TextGetter = std::function<PString(const TrunkhostConfig&)>;

TEST_F(TrunkhostConfigTest, EmptyFileAndNoFileYieldTheDefaults)
{
  // The two port getters are wrapped in lambdas because they take an optional argument: a default
  // argument is not part of a function's type, so their member pointers would not fit IntGetter.
  const struct {
    const char* name;
    IntGetter get;
    int32_t value;
  } ints[] = {
      {"traceLevel", &TrunkhostConfig::GetTraceLevel, 1},
      {"throwfile_count", &TrunkhostConfig::GetThrowFileCount, 10},
      {"throwfile_maxsize", &TrunkhostConfig::GetThrowFileMaxSize, 10000000},
      {"currentFilesize", &TrunkhostConfig::GetCurrentFilesize, -1},
      {"nubraListenPort", [](const TrunkhostConfig& c) { return c.GetNubraListenPort(); }, 8009},
      {"nubraEncryption", &TrunkhostConfig::GetNubraEncryption, 0},
      {"nubraFileTransfer", &TrunkhostConfig::GetNubraFileTransfer, 0},
      {"ivpBaseListenPort", [](const TrunkhostConfig& c) { return c.GetIvpBaseListenPort(); }, 6001},
      {"encryption", &TrunkhostConfig::GetEncryption, 0},
      {"networkTimeout", &TrunkhostConfig::GetNetworkTimeout, 20},
      {"keepAliveTime", &TrunkhostConfig::GetKeepAliveTime, 10},
      {"maxAutoReconnectTries", &TrunkhostConfig::GetMaxAutoReconnectTries, -1},
      {"autoReconnectInterval", &TrunkhostConfig::GetAutoReconnectInterval, 5000},
      {"lossProtectionLevel", &TrunkhostConfig::GetLossProtectionLevel, 0},
      {"masterUserId", &TrunkhostConfig::GetMasterUserId, 0},
      {"codec", &TrunkhostConfig::GetCodec, 64},
      {"codecSamplingRate", &TrunkhostConfig::GetCodecSamplingRate, 16000},
      {"codecFrameDuration", &TrunkhostConfig::GetCodecFrameDuration, 20},
      {"jbMinimumJitter", &TrunkhostConfig::GetJbMinimumJitter, 0},
      {"jbExpectedJitter", &TrunkhostConfig::GetJbExpectedJitter, 0},
      {"jbMaximumBuffer", &TrunkhostConfig::GetJbMaximumBuffer, 64},
      {"jbReduceWaitingPeriod", &TrunkhostConfig::GetJbReduceWaitingPeriod, 200},
      {"jbDeleteOnReduction", &TrunkhostConfig::GetJbDeleteOnReduction, 1},
      {"silenceDetection", &TrunkhostConfig::GetSilenceDetection, 0},
      {"silenceSuppression", &TrunkhostConfig::GetSilenceSuppression, 0},
      {"silenceSuppressAdaptivePeriod", &TrunkhostConfig::GetSilenceSuppressAdaptivePeriod, 800},
      {"silenceSuppressSignalDeadband", &TrunkhostConfig::GetSilenceSuppressSignalDeadband, 10},
      {"silenceSuppressSilenceDeadband", &TrunkhostConfig::GetSilenceSuppressSilenceDeadband, 400},
      {"voiceActivityDetection", &TrunkhostConfig::GetVoiceActivityDetection, 0},
      {"autoGainControl", &TrunkhostConfig::GetAutoGainControl, 0},
      {"echoCancelation", &TrunkhostConfig::GetEchoCancelation, 0},
      {"noiseFilter", &TrunkhostConfig::GetNoiseFilter, 0},
      {"driverSamplingRate", &TrunkhostConfig::GetDriverSamplingRate, 48000},
      {"isDriverAligned", &TrunkhostConfig::GetIsDriverAlignedToCodecSamplingRate, 0},
      {"driverCaptureBufferSize", &TrunkhostConfig::GetDriverCaptureBufferSize, 0},
      {"driverPlaybackBufferSize", &TrunkhostConfig::GetDriverPlaybackBufferSize, 0},
      {"alsaChannelInterleaved", &TrunkhostConfig::GetAlsaChannelInterleaved, 1},
      {"audioManagerType", &TrunkhostConfig::GetAudioManagerType, 0},
      {"nbrInputFileChannels", &TrunkhostConfig::GetNbrInputFileChannels, 8},
      {"nbrOutputFileChannels", &TrunkhostConfig::GetNbrOutputFileChannels, 0},
      {"statisticsPeriod", &TrunkhostConfig::GetStatisticsPeriod, 10000},
  };
  // Expected texts are compared by content, since the loop turns each PString into a std::string
  // first. The names only label a failure.
  const struct {
    const char* name;
    TextGetter get;
    const char* value;
  } texts[] = {
      {"currentFilename", &TrunkhostConfig::GetCurrentFilename, ""},
      {"currentVersionName", &TrunkhostConfig::GetCurrentVersionName, ""},
      {"nubraKeyFile", &TrunkhostConfig::GetNubraKeyFile, "trkhst_server.pem"},
      {"nubraAccessToken", &TrunkhostConfig::GetNubraAccessToken, "placeHolder_Vacant"},
      {"nubraConnectionToken", &TrunkhostConfig::GetNubraConnectionToken, "Spacer"},
      {"nubraListenAddress", &TrunkhostConfig::GetNubraListenAddress, "127.0.0.1"},
      {"ivpCandidateKey", &TrunkhostConfig::GetIvpCandidateKey, "D1B3E5A7092C4F6E8B0D2A4C6E8F1357"},
      {"noLoginMediaKey", &TrunkhostConfig::GetNoLoginMediaKey, ""},
      {"loginSalt", &TrunkhostConfig::GetLoginSalt, "7qtrelbnz"},
      {"masterUserName", &TrunkhostConfig::GetMasterUserName, ""},
      {"lastInputApi", &TrunkhostConfig::GetLastInputApi, ""},
      {"lastOutputDevice", &TrunkhostConfig::GetLastOutputDevice, ""},
      {"jackDeviceName", &TrunkhostConfig::GetJackDeviceName, "JACK"},
      {"audioManagerName", &TrunkhostConfig::GetAudioManagerName, "PortAudioIO"},
      {"fileDeviceName", &TrunkhostConfig::GetFileDeviceName, "File"},
      {"outputFile", &TrunkhostConfig::GetOutputFile, ""},
      {"inputFile", &TrunkhostConfig::GetInputFile, ""},
  };
  // The pass without a file has to come first: once Open has attached a store, it stays attached
  // until TearDown.
  for (bool attached : {false, true}) {
    if (attached)
      Open();
    for (const auto& c : ints)
      EXPECT_EQ(c.get(Config()), c.value) << c.name << (attached ? " (empty file)" : " (no file)");
    for (const auto& c : texts)
      EXPECT_EQ(std::string(c.get(Config())), c.value) << c.name << (attached ? " (empty file)" : " (no file)");
  }
  EXPECT_EQ(FileText(), "") << "no getter writes";
}

TEST_F(TrunkhostConfigTest, StoredValuesAreNormalisedOnReading)
{
  // Encryption reads any non-zero value as 1. The loss protection level depends on the codec: a
  // stored 3 stays 3 with codec 512 but reads as 1 with codec 64, while 7 and -2 read as 0. A
  // number too large for int32_t stops at 2147483647 instead of wrapping. For the statistics
  // period, 20 is raised to 100, but 0 and -5 give the default of 10000.
  const struct {
    const char* ini;
    IntGetter get;
    int32_t value;
  } cases[] = {
      {"[Connection]\nencryption=5\n", &TrunkhostConfig::GetEncryption, 1},
      {"[Connection]\nencryption=-1\n", &TrunkhostConfig::GetEncryption, 1},
      {"[Connection]\nencryption=1\n", &TrunkhostConfig::GetEncryption, 1},
      {"[Audio]\ncodec=100\n", &TrunkhostConfig::GetCodec, 64},
      {"[Audio]\ncodec=256\n", &TrunkhostConfig::GetCodec, 256},
      {"[Audio]\ncodec=512\n[Connection]\nlossProtectionLevel=3\n", &TrunkhostConfig::GetLossProtectionLevel, 3},
      {"[Audio]\ncodec=64\n[Connection]\nlossProtectionLevel=3\n", &TrunkhostConfig::GetLossProtectionLevel, 1},
      {"[Audio]\ncodec=512\n[Connection]\nlossProtectionLevel=7\n", &TrunkhostConfig::GetLossProtectionLevel, 0},
      {"[Audio]\ncodec=32\n[Connection]\nlossProtectionLevel=-2\n", &TrunkhostConfig::GetLossProtectionLevel, 0},
      {"[Audio]\naudioManagerType=9\n", &TrunkhostConfig::GetAudioManagerType, 3},
      {"[Audio]\naudioManagerType=-1\n", &TrunkhostConfig::GetAudioManagerType, 3},
      {"[Audio]\naudioManagerType=2\n", &TrunkhostConfig::GetAudioManagerType, 2},
      {"[Settings]\ntraceLevel=99999999999\n", &TrunkhostConfig::GetTraceLevel, 2147483647},
      {"[Audio]\nstatisticsPeriod=1000\n", &TrunkhostConfig::GetStatisticsPeriod, 1000},
      {"[Audio]\nstatisticsPeriod=20\n", &TrunkhostConfig::GetStatisticsPeriod, 100},
      {"[Audio]\nstatisticsPeriod=0\n", &TrunkhostConfig::GetStatisticsPeriod, 10000},
      {"[Audio]\nstatisticsPeriod=-5\n", &TrunkhostConfig::GetStatisticsPeriod, 10000},
  };
  for (const auto& c : cases) {
    // Replaces the whole file, so a codec set by one row cannot change the loss protection level
    // read in a later one.
    Open(c.ini);
    EXPECT_EQ(c.get(Config()), c.value) << c.ini;
  }
  // The type is normalised before the name is chosen: 9 becomes 3, and the stored name is then
  // ignored in favour of UnknownIO. With type 1 a stored name wins, and without one the name
  // follows from the type.
  const struct {
    const char* ini;
    const char* name;
  } names[] = {{"[Audio]\naudioManagerType=9\naudioManagerName=Mine\n", "UnknownIO"},
               {"[Audio]\naudioManagerType=1\naudioManagerName=Mine\n", "Mine"},
               {"[Audio]\naudioManagerType=1\n", "FileIO"},
               {"[Audio]\naudioManagerType=2\n", "AndroidIO"}};
  for (const auto& c : names) {
    Open(c.ini);
    EXPECT_EQ(std::string(Config().GetAudioManagerName()), c.name) << c.ini;
  }
}

// A port setting is a decimal number from 0 to 65535 (blanks around it
// allowed); an absent or empty value reads as the default; anything else is
// refused with the value as written.
TEST_F(TrunkhostConfigTest, PortSettingsReadOnlyNumbersFromZeroTo65535)
{
  // The same value is tried on both ports, so the table needs a marker for "default" that fits
  // either: -2 stands for 8009 on one and 6001 on the other. It is used in this table only and no
  // getter returns it.
  const struct {
    const char* value;  // null: no such line
    int32_t port;  // -1: refused
  } cases[] = {
      {nullptr, -2},   {"", -2},         {" \t", -2},   {"0", 0},      {"8010", 8010}, {" 8010 ", 8010},
      {"08010", 8010}, {"65535", 65535}, {"65536", -1}, {"99999", -1}, {"123456", -1}, {"-5", -1},
      {"+5", -1},      {"abc", -1},      {"80a", -1},   {"0x1f", -1},  {"1e3", -1},    {"80 80", -1},
  };
  for (const auto& c : cases) {
    // Begins at the equals sign so that one text can follow either key: " 8010 " gives
    // "nubraListenPort= 8010 " and "ivpBaseListenPort= 8010 ". For a null value the file has the
    // two sections and no port line, which is a different case from an empty value.
    const std::string line = c.value == nullptr ? std::string() : std::string("=") + c.value + "\n";
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : std::string("'") + c.value + "'");
    Open(c.value == nullptr ? "[Control]\n[Connection]\n"
                            : "[Control]\nnubraListenPort" + line + "[Connection]\nivpBaseListenPort" + line);
    // The marker text shows whether a getter touched its argument: it must still be there after an
    // accepted or defaulted value, and only a refusal replaces it.
    std::string nubraRefused = "(none)", ivpRefused = "(none)";
    EXPECT_EQ(Config().GetNubraListenPort(&nubraRefused), c.port == -2 ? 8009 : c.port);
    EXPECT_EQ(Config().GetIvpBaseListenPort(&ivpRefused), c.port == -2 ? 6001 : c.port);
    // Rows marked -1 have a non-null value, so building a std::string from c.value is valid here;
    // the null row takes the other branch.
    const std::string refused = c.port == -1 ? c.value : "(none)";
    EXPECT_EQ(nubraRefused, refused);
    EXPECT_EQ(ivpRefused, refused);
  }
}

TEST_F(TrunkhostConfigTest, UnsupportedCodecIsLoggedOnEveryRead)
{
  // Two reads must give two log lines: the complaint is not limited to the first read, and reading
  // does not repair the stored value.
  testsupport::LogCapture log;
  Open("[Audio]\ncodec=100\n");
  EXPECT_EQ(Config().GetCodec(), 64);
  EXPECT_EQ(Config().GetCodec(), 64);
  EXPECT_EQ(log.Count("GetCodec() ERROR: codec type stored in config NOT supported, using default !!"), 2);
}

TEST_F(TrunkhostConfigTest, SettersWriteOnlyChangedValues)
{
  Open();
  // The file has no codec line, yet 64 counts as unchanged because it is what the getter answers
  // by default. A setter answers 0 when nothing had to be written and 1 when it wrote.
  EXPECT_EQ(Config().SetCodec(64), 0);
  EXPECT_EQ(Config().SetEncryption(0), 0);
  EXPECT_EQ(Config().SetNoiseFilter(0), 0);
  EXPECT_EQ(Config().SetMasterUserName(""), 0);
  // No result is checked for this setter, so the empty file is the evidence that it wrote nothing.
  Config().SetLastInputDevice("");
  EXPECT_EQ(FileText(), "") << "unchanged values reach no file";

  // The codec goes first: with codec 64 a stored level of 3 would read back as 1, and the check
  // for 3 further down would fail.
  EXPECT_EQ(Config().SetCodec(512), 1);
  EXPECT_EQ(Config().SetLossProtectionLevel(3), 1);
  EXPECT_EQ(Config().SetNoiseFilter(1), 1);
  EXPECT_EQ(Config().SetMasterUserName("master"), 1);
  EXPECT_EQ(Config().SetMasterUserId(77), 1);
  Config().SetLastOutputApi("ALSA");
  EXPECT_EQ(Config().GetCodec(), 512);
  EXPECT_EQ(Config().GetLossProtectionLevel(), 3);
  EXPECT_EQ(Config().GetNoiseFilter(), 1);
  EXPECT_EQ(std::string(Config().GetMasterUserName()), "master");
  EXPECT_EQ(Config().GetMasterUserId(), 77);
  EXPECT_EQ(std::string(Config().GetLastOutputApi()), "ALSA");
  EXPECT_EQ(Config().SetNoiseFilter(1), 0);

  // A setter writes the raw value; its getter normalises it.
  EXPECT_EQ(Config().SetEncryption(5), 1);
  EXPECT_EQ(Config().GetEncryption(), 1);
  EXPECT_NE(FileText().find("encryption=5"), std::string::npos);
  // The file still holds 5, which reads as 1, so asking for 1 changes nothing and the raw 5 stays
  // in place.
  EXPECT_EQ(Config().SetEncryption(1), 0) << "compares with the normalised value";

  // A second store on the same file sees the writes.
  PConfig again(PString(Path()), PString("Settings"));
  // The fallback of 0 differs from 512, so the value can only have come from what was written to
  // the file.
  EXPECT_EQ(again.GetInteger("Audio", "codec", 0), 512);
}

// A write that finds the settings file deleted (while the program runs)
// answers as always and makes a new file holding only what it writes: said
// at level 2 with the file and the value, by every kind of setter. With the
// file there, or its folder gone (that write fails), no such line.
TEST_F(TrunkhostConfigTest, AWriteThatFindsNoFileSaysSoAtLevelTwo)
{
  const struct {
    const char* what;  // section|key written
    // Expected to return 1 in each row. The lambda for lastInputDevice supplies that 1 itself
    // through the comma operator, so for that row only the log and the file tell whether the write
    // worked.
    std::function<int()> write;
  } cases[] = {
      {"Audio|codec", [] { return Config().SetCodec(512); }},
      {"Audio|noiseFilter", [] { return Config().SetNoiseFilter(1); }},
      {"General|masterUserName", [] { return Config().SetMasterUserName("m"); }},
      {"Audio|lastInputDevice", [] { return (Config().SetLastInputDevice("mic"), 1); }},
      {"Connection|encryption", [] { return Config().ApplyConfigurationString("Connection|encryption=1"); }},
  };
  // Both values differ from their defaults, so a later port of 8009 instead of 18009 shows that
  // the old contents are gone.
  const std::string held = "[Control]\nnubraListenPort=18009\n[Audio]\naudioManagerType=1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(held);
    // Read before the deletion to prove that the store really was using the file that is about to
    // disappear.
    ASSERT_EQ(Config().GetNubraListenPort(), 18009);
    // Made anew for each row, after Open, so the counts below cover only that row's writes.
    testsupport::LogCapture log;
    // The file goes while the PConfig on it is still attached, which is the state of a running
    // program whose settings were deleted.
    ASSERT_EQ(::unlink(Path().c_str()), 0);
    EXPECT_EQ(c.write(), 1);
    const std::string line = "Trace:2\tGeneral The settings file " + Path() + " is not there (deleted?): writing " +
        c.what +
        " makes a new one that holds only the values written from now on; every other setting reads its "
        "default, now and at the next start";
    EXPECT_EQ(log.Count(line), 1) << log.Text();
    // Takes the part after the bar, for example "codec" from "Audio|codec", because the file holds
    // key and section on separate lines.
    const std::string key = std::string(c.what).substr(std::string(c.what).find('|') + 1);
    EXPECT_NE(FileText().find(key + "="), std::string::npos) << FileText();
    EXPECT_EQ(FileText().find("nubraListenPort"), std::string::npos) << FileText();
    EXPECT_EQ(Config().GetNubraListenPort(), 8009);
    // The write before this one made the file again, so a second write must succeed without adding
    // another line to the log.
    EXPECT_EQ(Config().SetMasterUserId(5), 1);
    EXPECT_EQ(log.Count("is not there (deleted?)"), 1) << "the file is there again";
    // Detach before destroying the PConfig, or the shared instance would be left pointing at a
    // deleted object until the next Open.
    Config().Attach(nullptr);
    m_file.reset();
  }
  Open(held);
  testsupport::LogCapture log;
  // Moving the whole folder away leaves no place to create a new file in, so the write fails with
  // kNotStored instead of starting a fresh file.
  const std::string moved = m_dir.Path() + ".away";
  ASSERT_EQ(::rename(m_dir.Path().c_str(), moved.c_str()), 0);
  EXPECT_EQ(Config().SetCodec(512), TrunkhostConfig::kNotStored);
  // Puts the folder back under its own name before m_dir is destroyed and looks for it there.
  ASSERT_EQ(::rename(moved.c_str(), m_dir.Path().c_str()), 0);
  EXPECT_EQ(log.Count("is not there"), 0) << log.Text();
}

TEST_F(TrunkhostConfigTest, JitterBufferParametersAreOrderedAndClamped)
{
  Open();
  EXPECT_EQ(Config().SetJitterBufferParameters(0, 0, 64, 200, 1), 0) << "the defaults are already set";
  EXPECT_EQ(FileText(), "");

  // A minimum above the maximum changes places with it, the maximum is limited to 1000, and an
  // expected value outside the resulting range becomes its midpoint. For 1500, 10, 200 the limits
  // become 200 and 1000, and 10 lies below them, so the expected value is (200 + 1000) / 2 = 600.
  // For -1, 30, 60 they become 60 and 1000, giving 530.
  const struct {
    int32_t min, exp, max, wait, del;
    int32_t wantMin, wantExp, wantMax;
  } cases[] =
      {
          {1500, 10, 200, 300, 1, 200, 600, 1000}, {20, 40, 80, 300, 0, 20, 40, 80},
          {20, 100, 80, 300, 0, 20, 50, 80},       {80, 10, 20, 300, 0, 20, 50, 80},
          {-1, 30, 60, 300, 0, 60, 530, 1000},  // -1 counts as a very large minimum
      };
  for (const auto& c : cases) {
    // The rows run on one file without reopening it. The fourth reads back the same 20, 50, 80 as
    // the third and still answers 1, so the answer does not promise that the values read have
    // changed.
    EXPECT_EQ(Config().SetJitterBufferParameters(c.min, c.exp, c.max, c.wait, c.del), 1) << c.min;
    EXPECT_EQ(Config().GetJbMinimumJitter(), c.wantMin) << c.min;
    EXPECT_EQ(Config().GetJbExpectedJitter(), c.wantExp) << c.min;
    EXPECT_EQ(Config().GetJbMaximumBuffer(), c.wantMax) << c.min;
    EXPECT_EQ(Config().GetJbReduceWaitingPeriod(), c.wait);
    EXPECT_EQ(Config().GetJbDeleteOnReduction(), c.del);
  }
}

TEST_F(TrunkhostConfigTest, VersionAndHelpers)
{
  EXPECT_EQ(std::string(TrunkhostConfig::GetVersion('.')), "2.7.1.1_win32");
  // The argument replaces only the dots between the numbers; the underscore before the platform
  // suffix stays in either form.
  EXPECT_EQ(std::string(TrunkhostConfig::GetVersion('_')), "2_7_1_1_win32");
  EXPECT_EQ(TrunkhostConfig::GetMajorVersion(), 2);
  EXPECT_EQ(TrunkhostConfig::GetMinorVersion(), 7);
  EXPECT_EQ(TrunkhostConfig::GetBuildVersion(), 1);
  // Helper values are accepted but not kept: the read that follows gives an empty text. No store
  // is attached in this test.
  Config().SetHelperValue(true, "in_gain", "3");
  EXPECT_EQ(std::string(Config().GetHelperValue(true, "in_gain")), "");
  EXPECT_EQ(std::string(Config().GetHelperConfiguration(false)), "");
}

TEST_F(TrunkhostConfigTest, ConfigurationStringsWriteWhatParses)
{
  // Semicolons divide entries, a bar or colon ends the section, commas divide pairs, and an equals
  // sign or tilde divides key from value. Blanks, tabs and line ends are dropped even inside a
  // name. One hash marks a context, which is refused, while a text with two is taken whole as the
  // section name. Helper entries count neither as written nor as skipped, and empty entries are
  // passed over.
  const struct {
    const char* text;
    // Counts pairs, not entries: two pairs under Audio and one under Connection make 3. Unlike the
    // setters, this path writes codec=64 to an empty file although 64 is the default.
    int written;
    int skipped;  // entries and pairs that did not parse
    const char* expectInFile;  // null: nothing
    const char* logged;
  } cases[] = {
      {"Audio | codec = 32 , noiseFilter ~ 1", 2, 0, "[Audio]\ncodec=32\nnoiseFilter=1\n",
       "calling SetString( section=Audio, key=codec, oldValue =, newValue=32 )"},
      {" Au\tdio|co\r\ndec=64", 1, 0, "[Audio]\ncodec=64\n", nullptr},
      {"Audio|codec=64;;Connection|encryption=1", 2, 0, "[Connection]\nencryption=1\n", nullptr},
      {"Audio:codec=64", 1, 0, "[Audio]\ncodec=64\n", nullptr},
      {"Settings|traceLevel=3", 1, 0, "[Settings]\ntraceLevel=3\n", nullptr},
      {"Audio|codec=64,codecSamplingRate=16000;Connection:encryption~1", 3, 0, "codecSamplingRate=16000", nullptr},
      {"a#b#c|k=v", 1, 0, "[a#b#c]\nk=v\n", nullptr},
      {"|traceLevel=3", 0, 1, nullptr, "Error parsing config string (section)[|traceLevel=3]"},
      {"Audio|codec=", 0, 1, nullptr, "Error parsing config string (key)[Audio|codec=]"},
      {"Audio|=64", 0, 1, nullptr, "Error parsing config string (key)"},
      {"Audio|", 0, 1, nullptr, "Error parsing config string (section)[Audio|]"},
      {"Audio|codec=64|x", 0, 1, nullptr, "Error parsing config string (section)"},
      {"other#Audio|codec=64", 0, 1, nullptr, "Error parsing config string (context)[other#Audio|codec=64]"},
      {"helper@in_x|in_gain=3,gain=4", 0, 0, nullptr, "Setting (key=in_gain to value=3 in helper context"},
      {"Audio|codec=a=b,noiseFilter=1", 1, 1, "noiseFilter=1", "Error parsing config string (key)"},
      {"", 0, 0, nullptr, "No Section found!"},
      {" ; ; ", 0, 0, nullptr, "No Section found!"},
  };
  for (const auto& c : cases) {
    Open();
    testsupport::LogCapture log;
    // Starts at a value no row expects, so a call that left it unset would fail, even for the
    // empty text.
    int skipped = -1;
    EXPECT_EQ(Config().ApplyConfigurationString(c.text, &skipped), c.written) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
    // A row that writes nothing must leave the file empty; the others need only contain the
    // expected piece.
    if (c.expectInFile == nullptr) {
      EXPECT_EQ(FileText(), "") << c.text;
    } else {
      EXPECT_NE(FileText().find(c.expectInFile), std::string::npos) << c.text << "\n" << FileText();
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1) << c.text << "\n" << log.Text();
    }
  }
  int skipped = -1;
  EXPECT_EQ(Config().ApplyConfigurationString(nullptr, &skipped), 0);
  EXPECT_EQ(skipped, 0);
}

TEST_F(TrunkhostConfigTest, EqualValuesAreNotWrittenAgain)
{
  Open("[Audio]\ncodec=64\n");
  testsupport::LogCapture log;
  // Only the frame duration is counted: codec=64 is already in the file, so it is logged as set
  // and left alone.
  EXPECT_EQ(Config().ApplyConfigurationString("Audio|codec=64,codecFrameDuration=10"), 1);
  EXPECT_EQ(log.Count("SetGlobalConfiguration() value already set ( section=Audio, key=codec, value=64 )"), 1);
  EXPECT_EQ(Config().GetCodecFrameDuration(), 10);
}

TEST_F(TrunkhostConfigTest, ConfigurationKeysAreRead)
{
  Open("[Audio]\ncodec=32\nempty=\n[Settings]\ntraceLevel=4\n");
  // Here only a colon divides section from key, unlike in configuration strings, where a bar works
  // too. Blanks around the names and the case of letters do not matter. A key with an empty value
  // is reported as not found, just like a missing one.
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"Audio:codec", true, "32"},        {" Audio : codec ", true, "32"},  {"audio:CODEC", true, "32"},
      {"Settings:traceLevel", true, "4"}, {"Audio:missing", false, ""},     {"Audio:empty", false, ""},
      {"Audio|codec", false, ""},         {"Audio:codec:x", false, ""},     {":codec", false, ""},
      {"helper@in_x:gain", false, ""},    {"other@Audio:codec", false, ""}, {"a#b:k", false, ""},
  };
  for (const auto& c : cases) {
    // Preset so that a failed lookup is seen to clear the caller's text rather than leave the old
    // one.
    std::string value = "stale";
    EXPECT_EQ(Config().ReadConfigurationValue(c.key, value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  std::string value;
  EXPECT_FALSE(Config().ReadConfigurationValue(nullptr, value));
}

// A masked value may hold a separator the string was read at; the string
// masked reads the same when masked again, and still shows no secret.
TEST_F(TrunkhostConfigTest, AMaskedStringReadsTheSameWhenMaskedAgain)
{
  // In the third row the bar inside the secret offers a second place to end the section, so
  // masking starts as early as the value of x, which is no secret itself. In the last row it stops
  // at the semicolon, and the blanks inside and after the secret are masked with it.
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"loginSalt:loginSalt=S1~|,=~|=~", "loginSalt:loginSalt=***"},
      {"A|B:nubraAccessToken=S2|y", "A|B:nubraAccessToken=***"},
      {"Control:x=1,nubraAccessToken=S3|t", "Control:x=***"},
      {"Audio|codec=32,loginSalt = S4 S5 ;Audio|k=v", "Audio|codec=32,loginSalt =***;Audio|k=v"},
  };
  for (const auto& c : cases) {
    const std::string masked = TrunkhostConfig::RedactConfigurationString(c.text);
    EXPECT_EQ(masked, c.masked) << c.text;
    // The second pass must change nothing, so a string may be masked at more than one point on its
    // way to a log.
    EXPECT_EQ(TrunkhostConfig::RedactConfigurationString(masked), masked) << c.text;
  }
}

TEST_F(TrunkhostConfigTest, SecretsAreNeitherLoggedNorReturned)
{
  // An old value is stored first because a change logs both old and new, and neither may appear.
  Open("[Control]\nnubraAccessToken=OLDTOKEN1\n");
  testsupport::LogCapture log;
  // Five pairs parse: two under Control and three under Connection, one of them with its key in
  // capitals. The last two entries fail, one for a second bar and one for having no value; the
  // first of these still carries a secret, which its error line must not quote.
  const char* text =
      "Control|nubraAccessToken=NEWTOKEN2,nubraConnectionToken~CONNTOKEN3;"
      "Connection|ivpCandidateKey=CANDKEY4,noLoginMediaKey=NOLOGIN5,LOGINSALT=SALT6;"
      "Connection|loginSalt=SALT7|broken;Connection|ivpCandidateKey";
  int skipped = 0;
  EXPECT_EQ(Config().ApplyConfigurationString(text, &skipped), 5);
  EXPECT_EQ(skipped, 2) << "a section and a key that do not parse";
  EXPECT_EQ(std::string(Config().GetNubraAccessToken()), "NEWTOKEN2");
  EXPECT_EQ(std::string(Config().GetLoginSalt()), "SALT6");
  // The comparison uses the real stored value, not its mask, so setting the same token again
  // writes nothing.
  EXPECT_EQ(Config().ApplyConfigurationString("Control|nubraAccessToken=NEWTOKEN2"), 0);

  // Secrets can be set by a configuration string but not read back by key, however the key's
  // letters are cased. The answer is the same as for a missing key.
  for (const char* key : {"Control:nubraAccessToken", "control:NubraConnectionToken", "Connection:ivpCandidateKey",
                          "Connection:noLoginMediaKey", "Connection:loginSalt"}) {
    std::string value;
    EXPECT_FALSE(Config().ReadConfigurationValue(key, value)) << key;
    EXPECT_EQ(value, "") << key;
  }
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("key=nubraAccessToken, oldValue =***, newValue=*** )"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Error parsing config string (section)"), std::string::npos);
  for (const char* secret : {"OLDTOKEN1", "NEWTOKEN2", "CONNTOKEN3", "CANDKEY4", "NOLOGIN5", "SALT6", "SALT7"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(TrunkhostConfig::RedactConfigurationString(text).find(secret), std::string::npos) << secret;
  }
  // The codec before the secret and the pair after it survive, so masking ends at the comma; the
  // blank before the equals sign stays as well.
  EXPECT_EQ(TrunkhostConfig::RedactConfigurationString("Audio|codec=64; Control | nubraAccessToken = x y ,k=v"),
            "Audio|codec=64; Control | nubraAccessToken =***,k=v")
      << "only secret values are masked";
  // Section and key decide together, ignoring case: the same key under Audio is not a secret.
  EXPECT_TRUE(TrunkhostConfig::IsSecretKey("CONNECTION", "loginsalt"));
  EXPECT_FALSE(TrunkhostConfig::IsSecretKey("Audio", "loginSalt"));
}

}  // namespace
