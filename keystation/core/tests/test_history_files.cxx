/*
 * Checks the static helpers of CHistoryFiles. Tables of inputs and expected results cover file
 * naming, matching a chat file to its user, line-break escaping and line formatting. The other
 * tests read and append real files, each in its own TempFolder. The formatting test sets the time
 * zone for the whole process.
 */
#include <keystation/historyfiles.h>

#include "testutil.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(HistoryFilesTest, FileNamesStayInsideTheFolderAndOrdinaryNamesKeepTheirs)
{
  // In "../x" the first dot and the slash turn into percent codes while the second dot stays,
  // giving "%2E.%2Fx". The percent sign is escaped as well, or the users "/x" and "%2Fx" could
  // share one file.
  const struct {
    std::string user;
    std::string history;
  } cases[] = {
      {"anna", "anna.dat"},     {"anna.b-c_d e@x", "anna.b-c_d e@x.dat"},
      {"Jürgen", "Jürgen.dat"}, {"../x", "%2E.%2Fx.dat"},
      {"..", "%2E..dat"},       {"a/b\\c", "a%2Fb%5Cc.dat"},
      {"50%", "50%25.dat"},     {"tab\tname", "tab%09name.dat"},
  };
  for (const auto& c : cases) {
    const std::string name = CHistoryFiles::HistoryFileName(c.user);
    EXPECT_EQ(name, c.history) << c.user;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name.substr(0, 2), "..");
  }
  EXPECT_EQ(CHistoryFiles::ChatFileName("anna", "42"), "anna-42.cht");
  EXPECT_EQ(CHistoryFiles::ChatFileName("anna", "../../etc"), "anna-%2E.%2F..%2Fetc.cht");
}

TEST(HistoryFilesTest, ChatFilesOfAUser)
{
  // The file name is in escaped form, the user name is not. The chat part follows the last hyphen
  // and must not be empty.
  const struct {
    const char* file;
    const char* user;
    bool match;
  } cases[] = {
      {"anna-42.cht", "anna", true},     {"anna-7.cht", "anna", true},
      {"annabel-42.cht", "anna", false}, {"anna.dat", "anna", false},
      {"anna-.cht", "anna", false},      {"anna-4-2.cht", "anna", false},  // belongs to user "anna-4"
      {"anna-4-2.cht", "anna-4", true},  {"anna-42.cht.bak", "anna", false},
      {"%2E.%2Fx-3.cht", "../x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CHistoryFiles::IsChatFileOf(c.file, c.user), c.match) << c.file << " " << c.user;
}

TEST(HistoryFilesTest, LineBreakEscapeRoundTripsAndLeavesOtherTextsAlone)
{
  // "\\n literal" holds a backslash and the letter n, which must not come back as a line break.
  for (const std::string text : {"plain", "semi;colons;inside", "a\nb", "a\r\nb;c\rd\n\ne", "\\n literal", ""}) {
    const std::string escaped = CHistoryFiles::EscapeLineBreaks(text);
    EXPECT_EQ(escaped.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(CHistoryFiles::UnescapeLineBreaks(escaped), text);
    if (text.find_first_of("\r\n") == std::string::npos) {
      EXPECT_EQ(escaped, text);
    }
  }
}

TEST(HistoryFilesTest, TrailingLineEndsAndChatLineFormat)
{
  // Starts at -1 so that a count that was never written shows up.
  int dropped = -1;
  EXPECT_EQ(CHistoryFiles::StripTrailingLineEnds("hello\r\n", &dropped), "hello");
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(CHistoryFiles::StripTrailingLineEnds("a\nb\n\n\r", &dropped), "a\nb");
  EXPECT_EQ(dropped, 2);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1704164645 is 03:04:05 in UTC, hence the fixed time zone. The text is the last field, so its
  // semicolon needs no escape.
  EXPECT_EQ(CHistoryFiles::FormatChatLine(1704164645, "42", "hi;there"), "2024-01-02;03:04:05;42;hi;there");
}

TEST(HistoryFilesTest, ReadsCrLfFilesAndCreatesMissingOnes)
{
  TempFolder dir;
  const std::string path = dir.path + "/anna.dat";
  EXPECT_TRUE(CHistoryFiles::ReadLines(path).empty());
  EXPECT_TRUE(std::filesystem::exists(path));
  // An empty line is kept as an empty string, and the last line counts without a line end.
  WriteWhole(path, "one\r\ntwo;x\r\n\r\nlast");
  EXPECT_EQ(CHistoryFiles::ReadLines(path), (std::vector<std::string>{"one", "two;x", "", "last"}));
  EXPECT_TRUE(CHistoryFiles::ReadLines(dir.path + "/no-such-folder/x.dat").empty());
}

TEST(HistoryFilesTest, ReadOnlyFileStillReads)
{
  if (::geteuid() == 0)
    GTEST_SKIP() << "file modes do not bind the super-user";
  TempFolder dir;
  const std::string path = dir.path + "/anna-42.cht";
  WriteWhole(path, "2020-01-01;10:00:00;42;hi\n");
  // Reading must not depend on write access, although ReadLines creates missing files.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_EQ(CHistoryFiles::ReadLines(path), (std::vector<std::string>{"2020-01-01;10:00:00;42;hi"}));
}

TEST(HistoryFilesTest, ConcurrentAppendsKeepWholeLines)
{
  TempFolder dir;
  const std::string path = dir.path + "/anna-1.cht";
  std::vector<std::thread> threads;
  // Four threads with 50 messages each give 200 lines, provided the line break inside each message
  // does not split it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        CHistoryFiles::AppendLine(path, "thread " + std::to_string(t) + " line\n" + std::to_string(i));
    });
  for (auto& t : threads)
    t.join();
  std::vector<std::string> lines = CHistoryFiles::ReadLines(path);
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines)
    EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
}

}  // namespace
