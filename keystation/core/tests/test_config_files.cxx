/*
 * Checks the files the configuration keeps beside its settings: the password file, call histories
 * and chat archives, and the folder they live in. The fixture's program folder holds an
 * "advanced.ini", so these files land in it unless a test moves the program folder elsewhere.
 * Tests of history and chat call CreateUserDataFolders first, because those files go into its
 * "softpaneldata" subfolder. Results are checked through the getters and on the disk, by name,
 * size or content.
 */
#include <keystation/passwordfile.h>

#include "configfixture.h"

#include <platform/os.h>

#include <regex>
#include <sys/stat.h>

namespace {

TEST_F(ConfigFixture, DataFolderIsTheProgramFolderOnlyWithAdvancedIni)
{
  // The fixture's "advanced.ini" is empty, so its mere presence decides.
  EXPECT_TRUE(config->HasAdvancedIni());
  EXPECT_EQ(config->GetUserDataPath(), program);

  TempFolder other;
  const std::string xdg = other.path + "/xdg";
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointer from getenv need not stay valid after setenv. The
  // environment belongs to the whole process, so the old value is put back at the end; the checks
  // between are EXPECT and not ASSERT, which would leave the test before that.
  const std::string saved = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  config->SetProgramFolder(other.path + "/program/");
  EXPECT_FALSE(config->HasAdvancedIni());
  EXPECT_EQ(config->GetUserDataPath(), xdg + "/Sonvera");
  EXPECT_TRUE(Logged("32:[CORE][CONFIG]APPDATA:" + xdg + "/Sonvera"));
  // The configuration folder itself does not exist yet, so the missing parents have to be created
  // along with the two subfolders.
  EXPECT_TRUE(config->CreateUserDataFolders());
  EXPECT_TRUE(PlatformOS::DirectoryExists(xdg + "/Sonvera/softpaneldata"));
  EXPECT_TRUE(PlatformOS::DirectoryExists(xdg + "/Sonvera/softpanellog"));
  if (saved.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// softpanel.ini edited by hand with blanks and tabs around keys and values
// reads as without them, and a change of such a setting changes its line.
TEST_F(ConfigFixture, SettingsWrittenByHandWithBlanksAroundThemAreRead)
{
  CloseConfig();
  WriteWhole(iniPath,
             "[Settings]\ntracelevel = 5\ndata_timeout =\t40 \n"
             "[Quintar Config]\nencryption = Disabled \n"
             "[Client Config]\nmediaserver =  127.0.0.2:6001\t\n"
             "[Control]\n  nubraListenIP = 127.0.0.1 \nnubraListenPort = 18718\n");
  OpenConfig();
  EXPECT_EQ(config->GetTraceLevel(), 5);
  EXPECT_EQ(config->GetDataTimeout(), 40);
  EXPECT_EQ(config->GetQuintarConfig().GetEncryption(), ENCRYPTION_DISABLED);
  EXPECT_EQ(config->GetMediaServer(), "127.0.0.2:6001");
  EXPECT_EQ(config->GetNubraListenIP(), "127.0.0.1");
  EXPECT_EQ(config->GetNubraListenPort(), 18718);

  // The new value replaces the old one within its line: the blanks after the equals sign stay, the
  // tab behind the old value goes. The other lines must remain byte for byte. The file is read
  // while the configuration is still open, so the setter has to write at once.
  config->SetMediaServer("127.0.0.3:6001");
  EXPECT_EQ(ReadWhole(iniPath),
            "[Settings]\ntracelevel = 5\ndata_timeout =\t40 \n"
            "[Quintar Config]\nencryption = Disabled \n"
            "[Client Config]\nmediaserver =  127.0.0.3:6001\n"
            "[Control]\n  nubraListenIP = 127.0.0.1 \nnubraListenPort = 18718\n");
}

TEST_F(ConfigFixture, WithoutAConfigurationFolderNothingIsWritten)
{
  // No advanced.ini, and no XDG_CONFIG_HOME, no HOME, no home folder in the
  // password database: there is no data folder, not one at the root.
  TempFolder other;
  // The machine may already have such a folder, so the test compares before and after instead of
  // demanding that there is none.
  const bool rootFolderBefore = std::filesystem::exists("/Sonvera");
  const std::filesystem::path workingFolder = std::filesystem::current_path();
  // With an empty data path a file name could turn into a relative one. Working in the empty
  // folder makes such a stray file visible to the is_empty check at the end.
  std::filesystem::current_path(other.path);
  config->SetProgramFolder(other.path + "/program/");
  config->SetUserConfigFolder(PString());

  EXPECT_EQ(config->GetUserDataPath(), "");
  EXPECT_EQ(config->GetPasswordFilePath(), "");
  EXPECT_EQ(config->GetHistoryFilePath("anna"), "");
  EXPECT_EQ(config->GetChatFilePath("anna", "7"), "");
  EXPECT_FALSE(config->CreateUserDataFolders());
  EXPECT_TRUE(
      Logged("2:[CORE][CONFIG]Cannot create the user data folder: XDG_CONFIG_HOME and HOME are not set and "
             "the user has no home folder in the password database"));
  config->SetPassword("secret");
  EXPECT_TRUE(Logged("2:[CORE][CONFIG]Cannot write the password file: there is no user data folder"));
  config->AddHistory("anna", "called 7");
  // The archive is switched on so that the missing folder, and not the setting, is what stops the
  // chat line. The switch itself is stored in the fixture's folder, which is why the other folder
  // stays empty.
  config->SetArchiveChat(true);
  config->AddChatHistory("anna", "7", "hello", 1);
  EXPECT_EQ(config->GetPassword(), "");
  EXPECT_EQ(config->GetHistory("anna").GetSize(), 0);
  EXPECT_EQ(config->GetChatHistory("anna", "7").GetSize(), 0);

  EXPECT_TRUE(std::filesystem::is_empty(other.path));
  EXPECT_EQ(std::filesystem::exists("/Sonvera"), rootFolderBefore);
  std::filesystem::current_path(workingFolder);
}

TEST_F(ConfigFixture, PasswordStoreRoundTripAndSafeReplacement)
{
  const std::string path(config->GetPasswordFilePath());
  EXPECT_EQ(path, program + "/jaetun.log");
  EXPECT_EQ(config->GetPassword(), "");  // no file

  config->SetPassword(std::string(40, 'L'));
  EXPECT_EQ(config->GetPassword(), std::string(40, 'L'));
  // Two bytes stand before the encoded data. 40 characters take 64 bytes and the five of "short"
  // take 32, so a file written over without being cut would still have the old size.
  EXPECT_EQ(std::filesystem::file_size(path), 2u + 64u);
  config->SetPassword("short");
  EXPECT_EQ(config->GetPassword(), "short");
  // The whole file is replaced: nothing of the longer password is left behind.
  EXPECT_EQ(std::filesystem::file_size(path), 2u + 32u);
  // Holds because encoding is repeatable: the same password and key give the same bytes.
  EXPECT_EQ(ReadBytes(path), CPasswordFile::Encode("short", "9071305928463150"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Setting an empty password deletes the file instead of storing an empty record.
  config->SetPassword("");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(config->GetPassword(), "");
}

TEST_F(ConfigFixture, PasswordFilesFromElsewhere)
{
  const std::string path(config->GetPasswordFilePath());
  // An old file with a tail after its record reads.
  std::vector<uint8_t> file = CPasswordFile::Encode(std::string(33, 'x'), "9071305928463150");
  std::vector<uint8_t> shorter = CPasswordFile::Encode("new", "9071305928463150");
  // The short record overwrites the start of the longer one, whose end stays behind as the tail.
  // The reader must stop where the first record ends.
  std::copy(shorter.begin(), shorter.end(), file.begin());
  WriteBytes(path, file);
  EXPECT_EQ(config->GetPassword(), "new");

  // Malformed files read as no password, with a log line.
  WriteBytes(path, {16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  TakeLog();
  EXPECT_EQ(config->GetPassword(), "");
  EXPECT_TRUE(Logged("4:[CORE][CONFIG]WARNING Decryption\tData size is not a multiple of 16.. Error. "));
  WriteBytes(path, {0, 0});
  EXPECT_EQ(config->GetPassword(), "");
  // A record made with another key reads as no password. The file is left as it is: once the
  // setting holds the matching key, the same bytes give "abc", without the configuration being
  // opened again.
  WriteBytes(path, CPasswordFile::Encode("abc", "aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(config->GetPassword(), "");

  // The key is a setting.
  config->SetToConfigFile("Advanced", "passwordFileKey", "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(config->GetPassword(), "abc");
  config->SetToConfigFile("Advanced", "passwordFileKey", "too short");
  config->SetPassword("x");
  EXPECT_TRUE(Logged("2:ERROR: pw encoding failed"));
  EXPECT_EQ(config->GetPassword(), "");
}

TEST_F(ConfigFixture, HistoryAppendReadAndClear)
{
  ASSERT_TRUE(config->CreateUserDataFolders());
  config->AddHistory("anna", "call;42;in");
  config->AddHistory("anna", "two\nlines");
  // An entry with a line feed inside comes back as one entry, not as two.
  EXPECT_EQ(config->GetHistory("anna"), PStringArray({"call;42;in", "two\nlines"}));
  EXPECT_TRUE(std::filesystem::exists(program + "/softpaneldata/anna.dat"));
  config->ClearHistory("anna");
  EXPECT_FALSE(std::filesystem::exists(program + "/softpaneldata/anna.dat"));
  TakeLog();
  config->ClearHistory("anna");  // nothing to delete, nothing reported but the log line
  EXPECT_TRUE(Logged("4:[CORE][CONFIG]ClearHistory, userNameanna"));

  // A user name cannot leave the data folder.
  config->AddHistory("../escape", "x");
  // Characters that could lead out of the folder are written as a percent sign and their code:
  // "../escape" becomes "%2E.%2Fescape". The second dot may stay, since no slash is left to make
  // it a parent folder. Reading encodes the name the same way and so finds the file.
  config->AddHistory("/tmp/abs", "y");
  EXPECT_FALSE(std::filesystem::exists(program + "/escape.dat"));
  EXPECT_TRUE(std::filesystem::exists(program + "/softpaneldata/%2E.%2Fescape.dat"));
  EXPECT_TRUE(std::filesystem::exists(program + "/softpaneldata/%2Ftmp%2Fabs.dat"));
  EXPECT_EQ(config->GetHistory("../escape"), PStringArray({"x"}));
}

TEST_F(ConfigFixture, ChatArchive)
{
  ASSERT_TRUE(config->CreateUserDataFolders());
  const std::string folder = program + "/softpaneldata/";
  TakeLog();
  config->AddChatHistory("anna", "42", "hello\r\n", 0);
  std::vector<std::string> lines;
  // The carriage return and line feed after "hello" count as one break, so one line is expected
  // and not two.
  for (const std::string& line : TakeLog())
    if (line == "16:Found line Break !")
      lines.push_back(line);
  EXPECT_EQ(lines.size(), 1u);
  config->AddChatHistory("anna", "42", "me;too\nsecond line", 1);
  const std::string raw = ReadWhole(folder + "anna-42.cht");
  // A record is date, time, sender and text. The sender is the contact for a last argument of 0
  // and the user for 1. A line feed within the text is stored as U+2028, the three bytes E2 80 A8,
  // so that each record stays on one line; semicolons in the text stay as they are.
  const std::regex format(
      "\\d{4}-\\d\\d-\\d\\d;\\d\\d:\\d\\d:\\d\\d;42;hello\n"
      "\\d{4}-\\d\\d-\\d\\d;\\d\\d:\\d\\d:\\d\\d;anna;me;too\xE2\x80\xA8second line\n");
  EXPECT_TRUE(std::regex_match(raw, format)) << raw;
  PStringArray chat = config->GetChatHistory("anna", "42");
  ASSERT_EQ(chat.GetSize(), 2);
  // Date, time and their two semicolons take 10 + 1 + 8 + 1 = 20 characters, which vary with the
  // clock and are skipped. The separator has become a line feed again.
  EXPECT_EQ(std::string(chat[1]).substr(20), "anna;me;too\nsecond line");

  // Typing markers and a switched-off archive leave no file.
  config->AddChatHistory("anna", "8", "@@__typing__@@", 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "anna-8.cht"));
  config->SetArchiveChat(false);
  config->AddChatHistory("anna", "9", "hi", 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "anna-9.cht"));
  config->SetArchiveChat(true);

  // Reading a contact without a file gives nothing and leaves an empty file.
  EXPECT_EQ(config->GetChatHistory("anna", "5").GetSize(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder + "anna-5.cht"));

  // A file written on Windows reads line by line.
  WriteWhole(folder + "anna-6.cht", "2020-01-01;10:00:00;6;a\r\n2020-01-01;10:00:01;anna;b\r\n");
  EXPECT_EQ(config->GetChatHistory("anna", "6"),
            PStringArray({"2020-01-01;10:00:00;6;a", "2020-01-01;10:00:01;anna;b"}));
}

TEST_F(ConfigFixture, ClearChatHistoryOfOneOrAllContacts)
{
  ASSERT_TRUE(config->CreateUserDataFolders());
  const std::string folder = program + "/softpaneldata/";
  // The names probe the limits of the match: "annabel" merely begins like the user, "anna.dat" is
  // a history, and "anna-4-2.cht" belongs to contact 2 of the user "anna-4".
  for (const char* name : {"anna-42.cht", "anna-7.cht", "anna-0.cht", "annabel-42.cht", "anna.dat", "anna-4-2.cht"})
    WriteWhole(folder + name, "x\n");
  config->ClearChatHistory("anna", "7");
  EXPECT_FALSE(std::filesystem::exists(folder + "anna-7.cht"));
  EXPECT_TRUE(std::filesystem::exists(folder + "anna-42.cht"));
  TakeLog();
  // Contact "0" stands for all contacts of the user, while "7" above removed just its own file.
  config->ClearChatHistory("anna", "0");
  EXPECT_TRUE(Logged("8:Found 1 File to delete:anna-42.cht"));
  for (const char* gone : {"anna-42.cht", "anna-0.cht"})
    EXPECT_FALSE(std::filesystem::exists(folder + gone)) << gone;
  for (const char* kept : {"annabel-42.cht", "anna.dat", "anna-4-2.cht"})
    EXPECT_TRUE(std::filesystem::exists(folder + kept)) << kept;
  // The file spared for "anna" goes when its real owner is named.
  config->ClearChatHistory("anna-4", "0");
  EXPECT_FALSE(std::filesystem::exists(folder + "anna-4-2.cht"));
}

}  // namespace
