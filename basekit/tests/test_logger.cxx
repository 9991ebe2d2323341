// The logger: filter keys, level mask, filters, the four-step protocol in
// both modes, the text and XML record layouts.
#include "basekit_test_util.h"

#include <basekit/fcLogger.h>
#include <basekit/fcRedact.h>

#include <ptlib/config.h>
#include <ptlib/trace.h>

#include <testsupport/gatedLog.h>

#include <atomic>
#include <map>
#include <regex>

using bktest::CaptureBuffer;
using bktest::ReadFile;
using bktest::ReadLines;
using bktest::TempDir;

namespace {

// Gives eight lowercase digits with leading zeros, so 0x1a2b becomes "00001a2b", the form in which
// a thread id follows "TID=0x" in a line. Eight digits and the terminator fit the 16-byte buffer
// for every 32-bit value.
std::string Hex8(uint32_t v)
{
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

// A regex fragment without anchors, so callers put "^" before it and the rest of the line after
// it. The milliseconds must read .000, and the closing blank belongs to the stamp, which is why
// "TID=" follows it directly in the patterns.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000 )";

}  // namespace

// A key packs five bits per capital letter, A=1 to Z=26, with the first letter in the lowest bits:
// "AB" is 1 + 2 * 32 = 65. Other characters are skipped without using up a group, so "Module"
// keeps only its M and gives 13. Twelve letters take 60 of the 64 bits, and a thirteenth is
// ignored.
TEST(LoggerKeys, EncodeAndDecodeFilterKeys)
{
  struct {
    const char* name;
    uint64_t key;
  } cases[] = {
      {"MODULE", 181047789ull},
      {"Module", 13},
      {"MOD_ULE", 181047789ull},
      {"M O D 1U L E", 181047789ull},
      {"module", 0},
      {"", 0},
      {"ABCDEFGHIJKLM", encodeFilterKey("ABCDEFGHIJKL")},
      {"A", 1},
      {"Z", 26},
      {"AB", 1 + 2 * 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeFilterKey(c.name), c.key);
  }
  // The same number as 181047789, written in hexadecimal; M=13 fills the lowest five bits, since
  // 0xED & 31 is 13.
  EXPECT_EQ(encodeFilterKey("MODULE"), 0xACA91EDull);
  EXPECT_EQ(FC_LOG_MODULE_KEY, encodeFilterKey("MODULE"));
  EXPECT_EQ(decodeFilterKey(181047789ull), "MODULE");
  EXPECT_EQ(decodeFilterKey(0), "");
  EXPECT_EQ(decodeFilterKey(encodeFilterKey("ABCDEFGHIJKL")), "ABCDEFGHIJKL");
  EXPECT_EQ(decodeFilterKey(27), "Z");  // codes above 26 read as Z
  EXPECT_EQ(decodeFilterKey(32), "@A");  // a zero group inside the key
  EXPECT_EQ(encodeFilterKey(nullptr), 0u);
}

TEST(LoggerLevels, MaskBitsAndTraceLevelSettings)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  // The one-argument form replaces the whole mask, while the form with a bool further down changes
  // a single bit given by its number. With an empty mask even a level with all bits set is
  // refused.
  log.SetLevel(0u);
  EXPECT_FALSE(log.CanLevelLog(0xFFFFFFFFu));
  // Init puts the mask back to 15, the bits of trace levels 0 to 3, whatever was set before.
  log.Init();
  EXPECT_EQ(log.GetLevel(), 15u);
  EXPECT_TRUE(log.CanLevelLog(8));
  EXPECT_FALSE(log.CanLevelLog(16));
  // One bit in common with the mask is enough: 16 is off, but 2 is on.
  EXPECT_TRUE(log.CanLevelLog(16 | 2));
  // The number is a bit position, not a mask: 4 adds 1 << 4 = 16, and 15 becomes 31. Clearing
  // position 0 then leaves 30.
  log.SetLevel(4, true);
  EXPECT_EQ(log.GetLevel(), 31u);
  log.SetLevel(0, false);
  EXPECT_EQ(log.GetLevel(), 30u);
  log.SetLevel(32, true);  // ignored
  log.SetLevel(-1, true);  // ignored
  EXPECT_EQ(log.GetLevel(), 30u);
  // 31 is the highest position taken; it adds 0x80000000 to the 30 (0x1E) already there.
  log.SetLevel(31, true);
  EXPECT_EQ(log.GetLevel(), 0x8000001Eu);

  // Each listed number n adds 1 << n, so "1,3" gives 2 + 8 = 10. Numbers outside 0 to 31 and empty
  // items add nothing: "-1,2" gives 4 and "4,,5" gives 16 + 32 = 48. The list replaces the former
  // mask, which is why "" ends at 0.
  struct {
    const char* traceLevel;
    unsigned mask;
  } cases[] = {
      {"0,1,2,3", 15}, {"1,3", 10},         {"40", 0},
      {"-1,2", 4},     {"31", 0x80000000u}, {"abc", 1},  // text that is not a number counts as 0
      {"", 0},         {"4,,5", 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traceLevel);
    log.ApplyConfig(c.traceLevel, "", "", 1000000, 2, dir.File("cfg.log"));
    EXPECT_EQ(log.GetLevel(), c.mask);
  }
  EXPECT_EQ(log.GetLogFileName(), dir.File("cfg.log"));
  // Applying the settings must also move the error framework's log to the new file, not just the
  // name the logger reports.
  EXPECT_EQ(FCThrowableLogger::Instance().GetLogFilename(), dir.File("cfg.log"));
}

// Hiding works on pairs of key and value, so hiding MODULE=IVR leaves MODULE=General visible.
// HideKey and ShowKey return true only when they change something, and the name and its encoded
// number address the same entry.
TEST(LoggerFilters, HideShowAndBuiltInKeyTable)
{
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  EXPECT_TRUE(log.CanShow("MODULE", "General"));
  EXPECT_TRUE(log.HideKey("MODULE", "IVR"));
  // False because the pair was hidden by name just before; this also shows that 181047789 and
  // "MODULE" are one key.
  EXPECT_FALSE(log.HideKey(181047789ull, "IVR"));
  EXPECT_FALSE(log.CanShow("MODULE", "IVR"));
  EXPECT_TRUE(log.CanShow("MODULE", "General"));
  EXPECT_FALSE(log.ShowKey("MODULE", "General"));
  EXPECT_TRUE(log.ShowKey("MODULE", "IVR"));
  EXPECT_TRUE(log.CanShow("MODULE", "IVR"));
  EXPECT_TRUE(log.ShowAll());

  EXPECT_TRUE(log.HideAll());
  EXPECT_FALSE(log.CanShow("MYKEY", "My Value2"));
  EXPECT_FALSE(log.CanShow("MODULE", "General"));
  // Lifts HideAll first, so the false entries expected below must come from the loaded key table
  // and not from the earlier hiding.
  EXPECT_TRUE(log.ShowAll());
  EXPECT_TRUE(log.LoadKeylist());
  std::map<std::pair<std::string, std::string>, bool> expected = {
      {{"MODULE", "General"}, false}, {{"MODULE", "LoggerUTEST"}, true}, {{"MODULE", "IVR"}, false},
      {{"MYKEY", "My Value1"}, true}, {{"MYKEY", "My Value2"}, true},    {{"MYKEY", "My Value3"}, false},
      {{"MODULE", "ABC"}, false},
  };
  for (const auto& [pair, shown] : expected)
    EXPECT_EQ(log.CanShow(pair.first.c_str(), pair.second.c_str()), shown) << pair.first << "=" << pair.second;

  // Settings: filtershow and filterhide take name=value pairs; others are ignored.
  log.ApplyConfig("1", "MODULE=General,bad,MODULE=IVR=x", "MYKEY=My Value1,alsobad", 1000, 2, "");
  // The key table had General hidden and My Value1 shown, so both results are reversed by the
  // settings strings alone.
  EXPECT_TRUE(log.CanShow("MODULE", "General"));
  EXPECT_FALSE(log.CanShow("MYKEY", "My Value1"));
  // The logger outlives the test, so its filters are cleared for the tests that run later.
  log.ShowAll();
}

TEST(LoggerText, RecordLayoutIsExact)
{
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  // Level 16 is printed in hexadecimal as L10, and only the last component of the path is printed.
  LogMessage record("/work/keystation/iax2/processor.cxx", 42, 16, "[IAX2]\tsent",
                    new LogFilter(181047789ull, "General"));
  record.m_values = ",a=1,b=2";
  std::string line = log.FormatText(record, 0x1a2b);
  // The file name is right-aligned in 24 columns, hence 24 - 13 blanks before the 13 characters of
  // "processor.cxx". The line number has a width of 4, the key name is right-aligned in 10 and the
  // value left-aligned in 10. The values follow the message after one blank.
  std::string expected = std::string(record.m_time) + "TID=0x00001a2b " + std::string(24 - 13, ' ') +
      "processor.cxx(  42) L10     MODULE:General    [IAX2]\tsent ,a=1,b=2";
  EXPECT_EQ(line, expected);
  std::regex stamp("^" + kStamp + "$");
  EXPECT_TRUE(std::regex_match(std::string(record.m_time), stamp)) << record.m_time;

  log.SetStaticTag("SITE", "north");
  EXPECT_EQ(log.FormatText(record, 0x1a2b), expected + " [SITE=north]");
  // An empty name removes the tag; left in place it would be appended to the next expected line.
  log.SetStaticTag("");

  // Covers fields wider than their columns: 12345 and "General12345" are printed whole and push
  // the rest to the right. Backslashes separate directories too, and a record without values still
  // ends in the blank that would precede them.
  LogMessage plain("C:\\build\\win.cxx", 12345, 2, "x", new LogFilter(encodeFilterKey("IVR"), "General12345"));
  EXPECT_EQ(log.FormatText(plain, 0xdeadbeef),
            std::string(plain.m_time) + "TID=0xdeadbeef " + std::string(17, ' ') +
                "win.cxx(12345) L02        IVR:General12345 x ");
}

TEST(LoggerXml, RecordLayoutIsExact)
{
  FCLogger& log = FCLogger::Instance(1);
  log.Init();
  LogMessage record("a/b/c.cxx", 7, 32, "hello", new LogFilter(181047789ull, "General"));
  // The comma in front separates and makes no empty element. "x=1" becomes an element named x,
  // while "bare", having no '=', goes under the name Value.
  record.m_values = ",x=1,bare";
  std::string t(record.m_time);
  // The numbers differ from the text layout: the thread id has no leading zeros (0xabc), and level
  // 32 appears as hexadecimal 20 without an L.
  EXPECT_EQ(log.FormatXML(record, 0xabc),
            "<Trace time:\"" + t +
                "\">\n\t<Thread value=\"0xabc\"/>\n\t<File value=\"c.cxx\"/>\n\t"
                "<Line value=\"7\"/>\n\t<Level value=\"20\"/>\n\t<MODULE value=\"General\"/>\n\t"
                "<Message value=\"hello\"/>\n\t<x value=\"1\"/>\n\t<Value value=\"bare\"/>\n\t</Trace>");
  // In XML the static tag becomes an element of its own after the message, where the record's
  // values would stand.
  log.SetStaticTag("SITE", "n");
  record.m_values.clear();
  EXPECT_EQ(log.FormatXML(record, 1),
            "<Trace time:\"" + t +
                "\">\n\t<Thread value=\"0x1\"/>\n\t<File value=\"c.cxx\"/>\n\t"
                "<Line value=\"7\"/>\n\t<Level value=\"20\"/>\n\t<MODULE value=\"General\"/>\n\t"
                "<Message value=\"hello\"/>\n\t<SITE value=\"n\"/>\n\t</Trace>");
  log.SetStaticTag("");
}

// In this mode the calling thread writes the line itself, so both outputs can be checked right
// after the macro without waiting. The two outputs have different layouts, hence the two patterns.
TEST(LoggerProtocol, NonThreadedLineGoesToStdErrAndLog)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetNonThreaded();
  log.SetLevel(3u);
  int evaluated = 0;
  // The counter is a side effect inside the message expression, so it shows whether the macro
  // evaluated its arguments at all.
  auto count = [&evaluated]() { return ++evaluated; };
  FCLOG(4, "[TEST]\tnot logged " << count());
  EXPECT_EQ(evaluated, 0);  // a level that is off formats nothing
  FCLOG(2, "[TEST]\thello " << count());
  EXPECT_EQ(evaluated, 1);

  std::string tid = Hex8(FCGetThreadId());
  std::string err = CaptureBuffer::Get().Take();
  // The ten blanks are the separator after the thread id plus the padding of the 15-character file
  // name to 24 columns: 1 + 9 = 10.
  std::regex errLine("^" + kStamp + "TID=0x" + tid +
                     R"( {10}test_logger\.cxx\( *\d+\) L02 General \[TEST\]\thello 1 \n$)");
  EXPECT_TRUE(std::regex_match(err, errLine)) << err;
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  // The log already has one line when it is opened, so the record is the second, lines[1].
  ASSERT_EQ(lines.size(), 2u);
  std::regex fileLine("^" + kStamp + "ThreadID=0x" + tid +
                      R"(\t test_logger\.cxx\(\d+\)\tTrace:2\tGeneral \[TEST\]\thello 1 $)");
  EXPECT_TRUE(std::regex_match(lines[1], fileLine)) << lines[1];

  // The stream is empty after the hand-over, also when the site set a manipulator.
  FCLOG(1, std::hex << 255);
  FCLOG(1, 255);
  err = CaptureBuffer::Get().Take();
  EXPECT_NE(err.find("General ff \n"), std::string::npos) << err;
  EXPECT_NE(err.find("General 255 \n"), std::string::npos) << err;

  // The key-name form obeys the hide list and writes "name:value".
  log.HideKey("MODULE", "IVR");
  // The protocol spelled out by hand: lock and get the stream, fill it, hand the record over,
  // unlock. The unlock is needed for a hidden record too, and the hidden text must not remain in
  // the stream, or it would show up in front of "shown".
  log.GetStreamLocked() << "hidden";
  log.TextLog(__FILE__, __LINE__, 2, "MODULE", "IVR", static_cast<const char*>(nullptr));
  log.UnlockStream();
  log.GetStreamLocked() << "shown";
  log.TextLog(__FILE__, __LINE__, 2, "MODULE", "Other", static_cast<const char*>(nullptr));
  log.UnlockStream();
  err = CaptureBuffer::Get().Take();
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  EXPECT_NE(err.find(" L02 MODULE:Other shown \n"), std::string::npos) << err;
  log.ShowAll();
  // Threaded mode is put back because later tests use the same logger.
  log.SetThreaded();
}

TEST(LoggerProtocol, TraceLinesArriveAsLogLines)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetNonThreaded();
  log.SetLevel(3u);  // bits 1 and 2: trace levels 0 and 1
  const unsigned traceLevel = PTrace::GetLevel();
  // Level 4 lets both calls through the trace's own threshold, so it is the logger's mask that
  // tells them apart. Trace level 1 becomes bit 1 << 1 = 2, seen as L02 and Trace:2 below.
  PTrace::SetLevel(4);
  PTRACE(1, "Media\tTried to write to source media stream");
  PTRACE(2, "Media\tnot logged");  // trace level 2 is bit 4, which is off
  // The trace level is process-wide, so the saved value is restored before the checks.
  PTrace::SetLevel(traceLevel);

  std::string tid = Hex8(FCGetThreadId());
  std::string err = CaptureBuffer::Get().Take();
  std::regex errLine("^" + kStamp + "TID=0x" + tid +
                     R"( {10}test_logger\.cxx\( *\d+\) L02 General Media\tTried to write to source media stream \n$)");
  EXPECT_TRUE(std::regex_match(err, errLine)) << err;
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\tTrace:2\tGeneral Media\tTried to write to source media stream"), std::string::npos)
      << lines[1];
  log.SetThreaded();
}

TEST(LoggerProtocol, NonThreadedWithoutFactoryThrowsToTheSite)
{
  // A factory stays current for the whole process, and InitFramework creates one. This test
  // therefore runs only if no factory was made before it in the same process.
  if (FCAbstractThrowableDialogFactory::Exists())
    GTEST_SKIP() << "a dialog factory exists already in this process";
  FCLogger& log = FCLogger::Instance(0);
  log.SetNonThreaded();
  log.SetLevel(2u);
  try {
    FCLOG(2, "early");
    FAIL() << "no exception";
  } catch (FCErrorFrameworkEx& e) {
    EXPECT_EQ(e.GetAdditionalText(), "Factory not instantiated yet");
  }
  // The stream lock was released and the stream emptied.
  std::thread other([&log] {
    // A second thread takes the stream: had the exception left the lock held, it would block here
    // and join would not return.
    std::ostream& s = log.GetStreamLocked();
    EXPECT_EQ(static_cast<std::stringstream&>(s).str(), "");
    log.UnlockStream();
  });
  other.join();
  log.SetThreaded();
}

// In threaded mode a record needs a running writer. Without one it is neither queued nor written,
// but the stream must still be emptied so that the text doesn't leak into the next record.
TEST(LoggerProtocol, ThreadedHandOverBeforeStartIsLost)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetThreaded();
  ASSERT_FALSE(log.IsRunning());
  FCLOG(2, "before start");
  EXPECT_EQ(log.GetQueueLength(), 0u);
  std::ostream& s = log.GetStreamLocked();
  EXPECT_EQ(static_cast<std::stringstream&>(s).str(), "");
  log.UnlockStream();
  // Only the line present since the log was opened.
  EXPECT_EQ(ReadLines(dir.File("test.log")).size(), 1u);
}

// Four threads log 60 lines each through one writer. Order is guaranteed per thread only, so the
// lines of different threads may interleave freely.
TEST(LoggerThreaded, LinesFromSeveralThreadsArriveCompleteAndInOrder)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetThreaded();
  log.SetWriterPeriods(2, 0);
  log.Start();
  // Start notes itself in the log, never in a file of the current folder.
  const std::vector<std::string> started = ReadLines(dir.File("test.log"));
  // The opening line of the log plus two notes from Start; the loop over the records below
  // therefore begins at index 3.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_NE(started[1].find(" FCLogger::start file "), std::string::npos) << started[1];
  EXPECT_NE(started[2].find(" FCLogger::Start() succeeded in starting FCLogger thread "), std::string::npos)
      << started[2];
  // The relative path is looked up in the temporary folder, because InitFramework made it the
  // current one.
  EXPECT_FALSE(std::filesystem::exists("logger_debug"));
  const int kThreads = 4, kLines = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        FCLOG(2, "[T" << t << "] line " << i << " end");
    });
  for (auto& th : threads)
    th.join();
  ASSERT_TRUE(bktest::WaitFor([&] { return ReadLines(dir.File("test.log")).size() == 3u + kThreads * kLines; }))
      << ReadLines(dir.File("test.log")).size();
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  std::regex writerLine(
      "^" + kStamp +
      R"(TID=0x([0-9a-f]{8}) {10}test_logger\.cxx\( *\d+\) L02     MODULE:General    \[T(\d)\] line (\d+) end $)");
  // The next line number expected from each thread; a lost, doubled or swapped line breaks the
  // count at once.
  int next[kThreads] = {0};
  std::string writerTid;
  for (size_t i = 3; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, writerLine)) << lines[i];
    if (writerTid.empty())
      writerTid = m[1];
    EXPECT_EQ(m[1], writerTid);  // every line carries the writer thread's id
    int t = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), next[t]++);
  }
  EXPECT_NE(writerTid, Hex8(FCGetThreadId()));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[t], kLines);
  // The standard-error copies arrived as whole lines too.
  std::string err = CaptureBuffer::Get().Take();
  // 4 * 60 records and the two notes from Start make 242 line ends. The log's opening line is not
  // among them.
  EXPECT_EQ(static_cast<int>(std::count(err.begin(), err.end(), '\n')), 2 + kThreads * kLines);

  log.Stop();
  FCLOG(2, "after stop");
  EXPECT_EQ(log.GetQueueLength(), 0u);
}

TEST(LoggerThreaded, LevelIsTestedWhenTheRecordIsWritten)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetThreaded();
  // Both levels are on when the records are made, so both enter the queue; the mask is narrowed
  // only afterwards.
  log.SetLevel(4u | 2u);
  log.SetWriterPeriods(300, 0);  // the writer first sleeps 300 ms
  log.Start();
  FCLOG(4, "dropped later");
  FCLOG(2, "marker");
  EXPECT_EQ(log.GetQueueLength(), 2u);
  // Must happen within the writer's first 300 ms sleep, or "dropped later" would be written under
  // the old mask.
  log.SetLevel(2u);
  // The marker was queued second, so once it is in the file the writer has already decided about
  // the earlier record, and its absence is final.
  ASSERT_TRUE(bktest::WaitFor([&] { return ReadFile(dir.File("test.log")).find("marker") != std::string::npos; }));
  EXPECT_EQ(ReadFile(dir.File("test.log")).find("dropped later"), std::string::npos);
  log.Stop();
}

namespace {

// Advances by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

}  // namespace

// A thread marked non-blocking puts its lines into a ring of fixed size, and a drain writes them
// later. The test holds the output back, lets the thread finish, then checks that each line was
// either written in order or counted as dropped.
TEST(LoggerHandOver, NonBlockingThreadNeverWaitsForTheStream)
{
  TempDir dir;
  bktest::InitFramework(dir);
  testsupport::GatedLog& gate = testsupport::GatedLog::Get();
  // Has to follow InitFramework, which makes the capturing factory current; from here the output
  // goes to the gate.
  testsupport::GatedLog::MakeCurrent();
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetNonThreaded();
  log.SetLevel(3u);

  for (int round = 0; round < 2; ++round) {
    // round 0: a few lines, all written in order; round 1: more than the
    // ring holds, the rest dropped and counted
    const int lines = round == 0 ? 5 : int(FCLogger::kHandOverCapacity) + 20;
    SCOPED_TRACE(lines);
    // The counter keeps running over the rounds, so each round uses the difference.
    const uint64_t droppedBefore = log.GetHandOverDropped();
    gate.Hold();

    std::atomic<bool> done{false};
    std::thread audio([&] {
      FCLogger::SetThreadNonBlocking(true);
      for (int i = 0; i < lines; ++i)
        FCLOG(2, "[TEST]\thanded " << i << ";");
      FCLogger::SetThreadNonBlocking(false);
      done = true;
    });
    // finishes while the stream lock is held
    EXPECT_TRUE(bktest::WaitFor([&] { return done.load(); }));
    audio.join();
    const uint64_t dropped = log.GetHandOverDropped() - droppedBefore;
    if (round == 0) {
      EXPECT_EQ(dropped, 0u);
    } else {
      // The thread logs 20 lines more than the ring holds. If the drain has already taken one line
      // out, one more fits, leaving 20 - 1 = 19 drops at least.
      EXPECT_GE(dropped, 19u);  // the drain may hold one line at the gate
    }
    // A line the drain has taken but not yet written is still pending.
    EXPECT_EQ(log.GetHandOverPending(), size_t(lines) - size_t(dropped));
    gate.Release();
    const size_t written = size_t(lines) - size_t(dropped);
    ASSERT_TRUE(
        bktest::WaitFor([&] { return log.GetHandOverPending() == 0 && Count(gate.Text(), "handed ") == written; }));
    const std::string text = gate.Take();
    EXPECT_EQ(Count(text, "synchronous"), 1u);
    // in their order, from the first
    size_t at = 0;
    for (size_t i = 0; i < written; ++i) {
      // A full ring refuses new lines and keeps the old ones, so the written lines are exactly 0
      // to written - 1. The semicolon keeps "handed 1;" from matching "handed 10;", and searching
      // from the last hit enforces the order.
      const size_t next = text.find("handed " + std::to_string(i) + ";", at);
      ASSERT_NE(next, std::string::npos) << i;
      at = next;
    }
  }
  log.SetThreaded();
}

TEST(LoggerThreaded, QueueIsBoundedWhileTheWriterLags)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.SetWriterPeriods(300, 1);
  log.SetQueueLimit(10);
  log.Start();
  for (int i = 0; i < 25; ++i)
    FCLOG(2, "line " << i);
  EXPECT_EQ(log.GetQueueLength(), 10u);
  EXPECT_EQ(log.GetDroppedCount(), 15u);
  log.Stop();
  EXPECT_EQ(log.GetQueueLength(), 0u);
}

TEST(Redact, SecretsAreMasked)
{
  // The secret's name is matched in either case and also as the end of a longer name, as in
  // loginPassword. The value ends at a separator such as '@', ';', '&', ':', a blank or a tab,
  // which is kept. An empty value gets no mask.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"user:pwd=secret@host", "user:pwd=***@host"},
      {"MediaKey=abcdef;next", "MediaKey=***;next"},
      {"a PASSWORD=x y", "a PASSWORD=*** y"},
      {"md5=0123&token=tok", "md5=***&token=***"},
      {"iax2:token=ab:cd", "iax2:token=***:cd"},
      {"password=", "password="},
      {"hostname=h;uname=u;passwd=p4ss;x=1", "hostname=h;uname=u;passwd=***;x=1"},
      {"loginPassword=p4ss;a=b", "loginPassword=***;a=b"},
      {"nothing secret here", "nothing secret here"},
      {"pwd=a\tb", "pwd=***\tb"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FCRedact(c.in), c.out) << c.in;
  // In ';'-separated fields a secret's value runs to the next ';' whatever it holds.
  const std::pair<const char*, const char*> fields[] = {
      {"hostname=h;uname=u;passwd=pa:ss@w rd;x=1", "hostname=h;uname=u;passwd=***;x=1"},
      {"loginName=a;loginPassword=p:w@d;displayName=b", "loginName=a;loginPassword=***;displayName=b"},
      {"MediaKey=k:1;Token=t t", "MediaKey=***;Token=***"},
      {"type=1;status=4;", "type=1;status=4;"},
      {"password=", "password="},
      {"", ""},
  };
  // FCRedact would stop at the ':' in "pa:ss@w rd" and leave the rest readable; the field form
  // masks up to the ';'.
  for (const auto& [in, out] : fields)
    EXPECT_EQ(FCRedactFields(in), out) << in;
  // The mask has a fixed length, so it doesn't give away that of the secret; an empty secret stays
  // empty.
  EXPECT_EQ(FCRedactSecret("hunter2"), "***");
  EXPECT_EQ(FCRedactSecret(""), "");
}

TEST(LoggerConfig, LoadConfigReadsSettingsAndOpensTheLog)
{
  TempDir dir;
  bktest::InitFramework(dir);
  {
    // The inner block closes the stream, so the settings are on disk before PConfig reads them.
    std::ofstream ini(dir.File("logger.ini"));
    ini << "[Logger]\r\ntracelevel=1,3\r\nfilterhide=MYKEY=My Value3\r\nfilesize=5000\r\nfilename="
        << dir.File("custom.log") << "\r\n";
  }
  PConfig config(PString(dir.File("logger.ini")), PString("Logger"));
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  log.LoadConfig(nullptr);  // changes nothing
  EXPECT_EQ(log.GetLevel(), 15u);
  log.LoadConfig(&config);
  // "1,3" gives 2 + 8 = 10. In the filterhide line the first '=' ends the setting's name, and the
  // rest, "MYKEY=My Value3", is the pair.
  EXPECT_EQ(log.GetLevel(), 10u);
  EXPECT_FALSE(log.CanShow("MYKEY", "My Value3"));
  EXPECT_EQ(log.getFileSizeBytes(), 5000);
  // The ini has no entry for the number of files, so 2 is what the logger uses without one.
  EXPECT_EQ(log.getNumberOfFiles(), 2);
  EXPECT_EQ(log.GetLogFileName(), dir.File("custom.log"));
  EXPECT_STREQ(FCThrowableLogger::Instance().GetLogFilename(), dir.File("custom.log").c_str());
  EXPECT_EQ(FCThrowableLogger::Instance().GetFileSize(), 5000);
  // The new log is opened while the settings are loaded; no record has to be written first.
  EXPECT_TRUE(std::filesystem::exists(dir.File("custom.log")));
}
