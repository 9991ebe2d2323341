// PTrace to a file: level filter, whole lines from several threads, assertions.
#include <ptlib/object.h>
#include <ptlib/trace.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Traces to a temporary file, closes the trace with Cleanup, then reads the file back line by
// line. Four threads write at once, so a torn or mixed line would break the checks on its start
// and end.
TEST(PtlibTrace, LevelFilterWholeLinesAndAssertions)
{
  char tmpl[] = "/tmp/ptlib_trace_XXXXXX";
  // Creates the file under a unique name; the descriptor is closed because PTrace opens the file
  // by that name.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  PTrace::Initialise(3, tmpl, PTrace::TraceLevel | PTrace::FileAndLine);
  EXPECT_EQ(PTrace::GetLevel(), 3u);
  EXPECT_TRUE(PTrace::CanTrace(3));
  EXPECT_FALSE(PTrace::CanTrace(4));

  int evaluated = 0;
  PTRACE(4, "hidden " << ++evaluated);
  EXPECT_EQ(evaluated, 0) << "arguments of an untraced level are not evaluated";
  PTRACE(2, "shown " << std::hex << 255);
  PTRACE(2, "after hex " << 10);  // stream flags do not leak into the next line
  PTRACE_IF(1, false, "never");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        PTRACE(3, "thread " << t << " line " << i << " end");
    });
  for (auto& th : threads)
    th.join();
  PAssertAlways("checked in trace");
  PTrace::Cleanup();

  std::ifstream in(tmpl);
  std::string line;
  int threadLines = 0;
  bool sawShown = false, sawHex = false, sawAssert = false;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find("hidden"), std::string::npos);
    EXPECT_EQ(line.find("never"), std::string::npos);
    if (line.find("thread ") != std::string::npos) {
      ++threadLines;
      // " end" is four characters long, so it must be the very last thing on the line.
      EXPECT_EQ(line.rfind(" end"), line.size() - 4) << line;
      // The two options chosen above put the level, a tab and the source file name in front.
      EXPECT_EQ(line.find("3\ttest_trace.cxx("), 0u) << line;
    }
    sawShown |= line.find("shown ff") != std::string::npos;
    sawHex |= line.find("after hex 10") != std::string::npos;
    sawAssert |= line.find("Assertion fail: checked in trace") != std::string::npos;
  }
  // 4 threads times 200 lines; a lost or merged line changes the count.
  EXPECT_EQ(threadLines, 800);
  EXPECT_TRUE(sawShown);
  EXPECT_TRUE(sawHex);
  EXPECT_TRUE(sawAssert);
  ::unlink(tmpl);
  // The level is shared by the whole process, so it must not stay at 3 for later tests.
  PTrace::SetLevel(0);
}
