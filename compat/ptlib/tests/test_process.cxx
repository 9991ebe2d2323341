// PProcess: the program's identity and version text, and Current() naming
// the one process object.
#include <ptlib/pprocess.h>

#include <gtest/gtest.h>

namespace {

// Checks the version text and the lifetime of the current process object through a minimal
// subclass. Construction makes the object current and destruction ends that, so each instance
// lives in a scope of its own and is gone before the next one is built. Main is not called here.
class TestProcess : public PProcess {
 public:
  TestProcess(CodeStatus status, WORD build) : PProcess("Ostravel", "softpanel", 1, 10, status, build) {}
  void Main() override {}
};

}  // namespace

TEST(PProcessTest, VersionShowsStatusAndBuild)
{
  struct Case {
    PProcess::CodeStatus status;
    const char* full;
  } cases[] = {
      {PProcess::ReleaseCode, "1.10.3"}, {PProcess::BetaCode, "1.10beta3"}, {PProcess::AlphaCode, "1.10alpha3"}};
  for (const Case& c : cases) {
    TestProcess process(c.status, 3);
    // A release puts a dot before the build number, other states their name: 1, 10 and 3 give
    // 1.10.3 or 1.10beta3.
    EXPECT_EQ(process.GetVersion(true), PString(c.full));
    EXPECT_EQ(process.GetVersion(false), PString("1.10"));
  }
}

TEST(PProcessTest, CurrentIsTheOneProcessWhileItLives)
{
  // Holds only while no other process object is alive in the test program.
  EXPECT_FALSE(PProcess::IsInitialised());
  {
    TestProcess process(PProcess::ReleaseCode, 7);
    ASSERT_TRUE(PProcess::IsInitialised());
    EXPECT_EQ(&PProcess::Current(), &process);
    EXPECT_EQ(PProcess::Current().GetManufacturer(), PString("Ostravel"));
    EXPECT_EQ(PProcess::Current().GetName(), PString("softpanel"));
    EXPECT_EQ(PProcess::Current().GetBuildNumber(), 7);
  }
  EXPECT_FALSE(PProcess::IsInitialised());
}
