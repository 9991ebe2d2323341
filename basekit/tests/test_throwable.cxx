// Throwables, the rotating throwable log, trace and the error framework.
#include "basekit_test_util.h"

#include <basekit/fcThrowable.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

using bktest::CaptureBuffer;
using bktest::ReadFile;
using bktest::ReadLines;
using bktest::TempDir;

namespace {

// Checks what throwables, dialogs, the log and the trace produce, comparing the text itself. A
// throwable carries an id, a source position and streamed detail; the handler passes it on to a
// dialog, whose output lands in CaptureBuffer, and to the log file, which the tests read back.
// Framework, logger, trace level and dialog factory are shared by the whole process, so the tests
// that write logs first set up the framework on a temporary directory of their own. This table is
// indexed by throw id and compared character for character, so entries must keep their order and
// wording in step with the library.
const char* const kStandardTexts[28] = {
    "An unknown problem occurred",
    "An error occurred",
    "A software error occurred",
    "A new or malloc failed",
    "A reference was made through a NULL pointer",
    "An invalid cast to descendant is required",
    "An index into an array was negative",
    "A NULL array element object was accessed",
    "A Pop() was made of a stack with no elements",
    "Funtion is not implemented",
    "Invalid parameter was passed to a function",
    "Error was returned by Operating System",
    "Operation attempted when channel not open",
    "Feature is not supported",
    "Access through invalid window",
    "Data verification error",
    "Invalid pre-condition entering a function",
    "Invalid post-condition exiting a function",
    "Invalid invariant condition",
    "An exception occurred",
    "Foundation Class Exception",
    "Error Framework Exception",
    "Call Control Exception",
    "Open H323 Exception",
    "Aculab Exception",
    "AudioCodes Exception",
    "Database Exception",
    "Iterator Out of Bounds",
};

}  // namespace

TEST(Throwable, EveryStandardIdCarriesFileLineIdAndText)
{
  for (int id = 0; id < 28; ++id) {
    SCOPED_TRACE(id);
    // The path mixes both kinds of separator; the name is cut after the last one, leaving
    // frame.cxx.
    FCThrowable t(static_cast<FCStandardThrowId>(id), "C:\\src\\keystation/iax2/frame.cxx", 100 + id, "Parse");
    t << "detail " << id;
    EXPECT_EQ(t.GetThrowId(), id);
    EXPECT_STREQ(t.GetFile(), "frame.cxx");
    EXPECT_EQ(t.GetLine(), 100u + id);
    EXPECT_STREQ(t.GetFunction(), "Parse");
    EXPECT_STREQ(t.GetStandardText(), kStandardTexts[id]);
    std::ostringstream dialog;
    t.PrintDialogText(dialog);
    EXPECT_EQ(dialog.str(), std::string("\t") + kStandardTexts[id] + ": detail " + std::to_string(id) + "\n");
  }
  // 28 is the first id past the table and -1 lies before it; both must give the fallback text
  // instead of an access out of range.
  EXPECT_STREQ(FCGetStandardThrowText(28), "Unknown throw id");
  EXPECT_STREQ(FCGetStandardThrowText(-1), "Unknown throw id");
}

TEST(Throwable, PrintOnLayoutAndTimeStamp)
{
  FCNullPointerReference t("/a/b/core.cxx", 77, "OnCall");
  t.SetNumber(5);
  t << "no frame";
  std::ostringstream os;
  os << t;
  // The file name is right-aligned in 16 columns, with the line number following outside that
  // width: core.cxx has 8 characters and so gets 8 blanks. The 5 set through SetNumber stands
  // where log lines carry the thread id.
  std::regex layout(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000 {23}5\t {8}core\.cxx\(77\)\tOnCall\t)"
                    R"(A reference was made through a NULL pointer: no frame\n$)");
  EXPECT_TRUE(std::regex_match(os.str(), layout)) << os.str();
  EXPECT_EQ(t.GetThrowId(), FCThrowIdNullPointerReference);
  EXPECT_EQ(std::string(t.GetTimeText()).size(), 24u);
}

TEST(Throwable, ClassInformationFollowsTheFamily)
{
  FCInvalidParameter p(__FILE__, __LINE__, "f");
  EXPECT_STREQ(p.GetClass(0), "FCInvalidParameter");
  EXPECT_STREQ(p.GetClass(1), "FCDataCheckError");
  // The argument counts steps up the family, with 0 for the class itself. FCThrowable is reached
  // at 4, and larger numbers stay there.
  EXPECT_STREQ(p.GetClass(3), "FCError");
  EXPECT_STREQ(p.GetClass(4), "FCThrowable");
  EXPECT_STREQ(p.GetClass(7), "FCThrowable");
  EXPECT_TRUE(p.IsDescendant("FCSoftwareError"));
  EXPECT_TRUE(p.IsDescendant("FCThrowable"));
  EXPECT_FALSE(p.IsDescendant("FCException"));
  // IsClass accepts the exact class alone, while IsDescendant accepts ancestors as well.
  EXPECT_FALSE(p.IsClass("FCSoftwareError"));
  EXPECT_TRUE(p.IsClass("FCInvalidParameter"));
  EXPECT_EQ(p.GetThrowId(), FCThrowIdInvalidParameter);

  FCErrorFrameworkEx e;
  EXPECT_STREQ(e.GetClass(2), "FCException");
  EXPECT_TRUE(e.IsDescendant("FCKXFCException"));
  EXPECT_EQ(e.GetThrowId(), FCThrowIdErrorFrameworkException);
  FCThrowable base;
  EXPECT_STREQ(base.GetClass(3), "FCThrowable");
  // A default-constructed throwable has no source position and reports this placeholder.
  EXPECT_STREQ(base.GetFile(), "undefined");
  EXPECT_EQ(base.GetThrowId(), FCThrowIdUnknown);

  // Thrown by value and caught through the base keeps the class.
  try {
    // A throw copies its operand by static type, so what the stream operator returns decides
    // whether the derived part reaches the handler.
    throw FCNullPointerReference(__FILE__, __LINE__, "g") << "ptr";
  } catch (FCThrowable& caught) {
    EXPECT_STREQ(caught.GetClass(), "FCNullPointerReference");
    EXPECT_EQ(caught.GetAdditionalText(), "ptr");
    // Clone hands over a new object that the caller must delete; made through the base reference,
    // it still has the derived class.
    std::unique_ptr<FCThrowable> copy(caught.Clone());
    EXPECT_STREQ(copy->GetClass(), "FCNullPointerReference");
    EXPECT_TRUE(*copy == caught);
  }
}

TEST(Throwable, LongNamesAreCutAndComparisonOrders)
{
  std::string longName(400, 'x');
  FCThrowable t(FCThrowIdError, longName.c_str(), 1, longName.c_str());
  // The 400 characters are cut to 255, for the file and the function name alike.
  EXPECT_EQ(std::string(t.GetFile()).size(), 255u);
  EXPECT_EQ(std::string(t.GetFunction()).size(), 255u);

  FCThrowable a(FCThrowIdError, "f.cxx", 1, "f");
  FCThrowable b(a);
  EXPECT_TRUE(a == b);
  // Both objects agree in id and position, so the added text alone makes them differ.
  b << "more";
  EXPECT_TRUE(a != b);
  FCThrowable c(FCThrowIdSoftwareError, "f.cxx", 1, "f");
  // Everything but the id is equal here, so the id decides the order.
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(c > a);
  EXPECT_TRUE(a <= c && c >= a);
}

TEST(ErrorFramework, MissingFactoryRaisesFrameworkException)
{
  // The factory is process-wide; if one exists already, the missing-factory case cannot be
  // produced.
  if (FCAbstractThrowableDialogFactory::Exists())
    GTEST_SKIP() << "a dialog factory exists already in this process";
  try {
    FCAbstractThrowableDialogFactory::Instance();
    FAIL() << "no exception";
  } catch (FCErrorFrameworkEx& e) {
    // The plain number pins the enumerator's value, which is also the index of its text in the
    // table above.
    EXPECT_EQ(e.GetThrowId(), 21);
    EXPECT_EQ(e.GetAdditionalText(), "Factory not instantiated yet");
  }
}

// A factory that goes away while another thread is making dialogs (a log
// line from a worker as a test's own factory ends) is never used half-destroyed.
TEST(ErrorFramework, FactoryGoesWhileAnotherThreadMakesDialogs)
{
  // The factories made below displace the current one and leave none behind, so the old one is
  // remembered and made current again at the end.
  FCAbstractThrowableDialogFactory* previous =
      FCAbstractThrowableDialogFactory::Exists() ? &FCAbstractThrowableDialogFactory::Instance() : nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread user([&] {
    while (!stop.load()) {
      try {
        // Throws while no factory is current, so the counter grows only for dialogs really made.
        delete FCAbstractThrowableDialogFactory::CreateCurrentDialog();
        made.fetch_add(1);
      } catch (FCErrorFrameworkEx&) {
        // between two factories: none is current
      }
    }
  });
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Keeps going until there were 2000 factories and 200 dialogs, so that both threads really
  // overlap. The ten-second limit ends the loop even if the other thread hardly gets to run.
  for (int i = 0; (i < 2000 || made.load() < 200) && std::chrono::steady_clock::now() < giveUp; ++i)
    delete new FCThrowableDialogFactory<bktest::CaptureDialog>;
  // Must come before the join, as the other thread loops until it sees the flag.
  stop.store(true);
  user.join();
  // Asks for one dialog rather than 200, because the loop may have ended on its time limit.
  EXPECT_GT(made.load(), 0);
  EXPECT_FALSE(FCAbstractThrowableDialogFactory::Exists());
  if (previous != nullptr)
    previous->MakeCurrent();
}

TEST(ErrorFramework, GraphicalDialogsAreRefused)
{
  TempDir dir;
  try {
    FCErrorFramework::Instance().Init(1, dir.File("gui.log").c_str(), 0, 1000, 2, 1);
    FAIL() << "no exception";
  } catch (FCErrorFrameworkEx& e) {
    EXPECT_EQ(e.GetThrowId(), FCThrowIdErrorFrameworkException);
    EXPECT_EQ(e.GetAdditionalText(), "GUI Error Dialogs not implemented");
    // The exception names a fixed origin here, not a source file with an extension.
    EXPECT_STREQ(e.GetFile(), "fcError");
  }
}

TEST(ErrorFramework, HandlerWritesDialogTextAndLogLine)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCInvalidParameter t(FCThrowIdInvalidParameter, "x/y/param.cxx", 12, "SetGain");
  t << "gain 400";
  FCThrowableHandler::Instance().HandleThrowable(t);
  EXPECT_EQ(CaptureBuffer::Get().Take(), "\tInvalid parameter was passed to a function: gain 400\n");
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  // Initialising the log writes the first line, so the throwable's record is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "----------->Log Reinitialized Here<-----------");
  // Searched for as a part of the line, because the time stamp and thread id before it vary. The 9
  // characters of param.cxx get 7 blanks to fill 16 columns.
  EXPECT_NE(lines[1].find("\t       param.cxx(12)\tSetGain\tInvalid parameter was passed to a function: gain 400"),
            std::string::npos)
      << lines[1];
}

TEST(ThrowableLogger, BacktraceAndTraceLineLayout)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCThrowableLogger::Instance().BacktraceLog("/src/hdlc/framer.cxx", 310, "CHdlcFramer", "Main");
  // Begin and End bracket one log line; End adds the line feed and frees the lock.
  FCThrowableLogger::Begin(4, "/src/x.cxx", 9) << "hello" << FCThrowableLogger::End;
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  ASSERT_EQ(lines.size(), 3u);
  char tid[16];
  // Eight hexadecimal digits with leading zeros, the form the log uses; the patterns below need
  // the id of this very thread.
  std::snprintf(tid, sizeof(tid), "%08x", FCGetThreadId());
  std::regex backtrace(std::string(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000 ThreadID=0x)") + tid +
                       R"(\t      framer\.cxx\(310\)\tBacktrace\tCHdlcFramer::Main\(\)$)");
  EXPECT_TRUE(std::regex_match(lines[1], backtrace)) << lines[1];
  // The 24 characters are 19 of date and time, the four of .000 and one blank.
  std::regex trace(std::string(R"(^.{24}ThreadID=0x)") + tid + R"(\t {11}x\.cxx\(9\)\tTrace:4\thello$)");
  EXPECT_TRUE(std::regex_match(lines[2], trace)) << lines[2];

  // With the system-log switch on, the prefix is left out.
  FCThrowableLogger::Instance().EnableSysLog();
  FCThrowableLogger::Begin(2, "/src/x.cxx", 9) << "short" << FCThrowableLogger::End;
  // The logger is shared, so leaving the switch on would strip the prefix from lines of later
  // tests.
  FCThrowableLogger::Instance().DisableSysLog();
  lines = ReadLines(dir.File("test.log"));
  ASSERT_EQ(lines.size(), 4u);
  // Besides the time and thread id, the file name and line number are missing too.
  EXPECT_EQ(lines[3], "\tTrace:2\tshort");
}

TEST(ThrowableLogger, RotatesThroughArchivesWithSmallLimit)
{
  TempDir dir;
  const std::string live = dir.File("rot.log");
  // A limit of 100 bytes and two archives make a full rotation cycle possible with a dozen short
  // lines.
  bktest::InitFramework(dir, "rot.log", 100, 2);
  FCThrowableLogger& log = FCThrowableLogger::Instance();
  EXPECT_EQ(log.GetCurrentFileCount(), 0);
  // The re-initialisation line is 47 bytes; each line written here is 30.
  auto writeShort = [](char c) {
    // The comma operator fixes the order: the lock is taken before the stream is fetched, and End
    // releases it.
    std::ostream& s = (FCThrowableLogger::Instance().Lock(), FCThrowableLogger::Instance().Stream());
    s << std::string(29, c);
    FCThrowableLogger::End(s);  // 30 bytes with the line feed
    // Runs after the line is complete, so a line is not split between two files and an archive may
    // exceed the limit by part of a line.
    FCThrowableLogger::CheckLogFull();
  };
  writeShort('a');  // 77
  EXPECT_FALSE(std::filesystem::exists(live + ".0"));
  // 47 + 30 + 30 makes 107 bytes.
  writeShort('b');  // 107 > 100 -> archive 0
  EXPECT_TRUE(std::filesystem::exists(live + ".0"));
  EXPECT_EQ(std::filesystem::file_size(live + ".0"), 107u);
  // Rotation starts the live file empty, without a new re-initialisation line, so the sums below
  // count from 0.
  EXPECT_EQ(std::filesystem::file_size(live), 0u);
  EXPECT_EQ(log.GetCurrentFileCount(), 1);
  for (int i = 0; i < 3; ++i)
    writeShort('c');  // 90
  EXPECT_FALSE(std::filesystem::exists(live + ".1"));
  // Three lines made 90 bytes, still under the limit; the fourth crosses it.
  writeShort('d');  // 120 -> archive 1
  EXPECT_EQ(std::filesystem::file_size(live + ".1"), 120u);
  EXPECT_EQ(ReadFile(live + ".1").substr(0, 3), "ccc");
  // The count is the number of the next archive and wraps after the second, from 1 back to 0.
  EXPECT_EQ(log.GetCurrentFileCount(), 0);
  for (int i = 0; i < 4; ++i)
    writeShort('e');  // 120 -> archive 0 again, overwritten
  EXPECT_EQ(ReadFile(live + ".0").substr(0, 3), "eee");
  EXPECT_EQ(std::filesystem::file_size(live + ".0"), 120u);
  EXPECT_EQ(log.GetCurrentFileCount(), 1);

  // A restart resumes at the first archive that is missing or below the limit.
  std::filesystem::resize_file(live + ".1", 10);
  FCThrowableLogger::Instance().Init(live.c_str(), 0, 100, 2);
  EXPECT_EQ(log.GetCurrentFileCount(), 1);
  std::filesystem::resize_file(live + ".1", 200);
  FCThrowableLogger::Instance().Init(live.c_str(), 0, 100, 2);
  EXPECT_EQ(log.GetCurrentFileCount(), 0);  // both full: wraps to 0
}

TEST(ThrowableLogger, UninitialisedLogStaysSilent)
{
  TempDir dir;
  bktest::InitFramework(dir);
  // Without a file name the logger has no target; the calls below must neither write nor keep the
  // lock.
  FCThrowableLogger::Instance().Init(nullptr, 0, 100, 2);
  FCThrowableLogger::Begin(2, "f.cxx", 1) << "lost" << FCThrowableLogger::End;
  FCThrowableLogger::Instance().BacktraceLog("f.cxx", 1, "A", "B");
  FCThrowableLogger::CheckLogFull();
  // The line from the first initialisation is still there, and nothing was added to it.
  EXPECT_EQ(ReadFile(dir.File("test.log")), "----------->Log Reinitialized Here<-----------\n");
  // the lock is free again: another thread can write
  std::thread other([] { FCThrowableLogger::Begin(2, "f.cxx", 1) << "x" << FCThrowableLogger::End; });
  // Would hang here if one of the silent calls had kept the lock.
  other.join();
}

TEST(Trace, FcprintHonoursTraceLevelAndCutsLongText)
{
  TempDir dir;
  bktest::InitFramework(dir);
  FCTrace::Instance().SetLevel(2);
  // Level 3 lies above the set level 2, so the message reaches neither the dialog nor the log.
  fcprint(3, "/s/t.cxx", 5, "hidden %d", 1);
  EXPECT_EQ(CaptureBuffer::Get().Take(), "");
  // The one line is the re-initialisation mark.
  EXPECT_EQ(ReadLines(dir.File("test.log")).size(), 1u);
  std::string longText(300, 'z');
  fcprint(2, "/s/t.cxx", 6, "%s", longText.c_str());
  std::string dialog = CaptureBuffer::Get().Take();
  // The line feed directly after 199 characters shows the cut in the dialog text.
  EXPECT_NE(dialog.find("t.cxx(6)\tTrace:2\t" + std::string(199, 'z') + "\n"), std::string::npos) << dialog;
  std::vector<std::string> lines = ReadLines(dir.File("test.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\tTrace:2\t" + std::string(199, 'z')), std::string::npos);
  // The search above would also match a longer run, so the absence of 200 characters is what
  // proves the cut in the log.
  EXPECT_EQ(lines[1].find(std::string(200, 'z')), std::string::npos);
  // The set level itself is still traced; the first one refused is the next higher.
  EXPECT_TRUE(FCTrace::Instance().CanTrace(2));
  EXPECT_FALSE(FCTrace::Instance().CanTrace(3));
}
