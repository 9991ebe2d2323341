// PArgList with the two programs' option strings and hostile input.
#include <ptlib/args.h>

#include <gtest/gtest.h>

namespace {

// Each entry is a letter, a dash and a long name, closed by "." for a plain switch or ":" for one
// that takes a value. The letter may be absent, as in "-demo.".
const char* const kKeystationSpec =
    "c-console.1-mv1.2-tovri.3-xamb.4-ivt.t-uitxt.-demo.d-device:l-list-device.a-alsa.o-oss.-h323test:h-help.";
const char* const kTrunkhostSpec = "w-workingdir:k-keepalive:d-devices.h-help.";

}  // namespace

TEST(PtlibArgs, KeystationOptions)
{
  // Mixes the forms on one line: a quoted value with a blank, a value after "=", and switches
  // between parameters. "-t" is a plain switch, so param2 stays a parameter.
  PArgList args("-c --mv1 param1 -4 --demo -d \"USB Audio\" --list-device --h323test=1.2.3.4 -t param2");
  EXPECT_TRUE(args.Parse(kKeystationSpec)) << args.GetParseError();
  EXPECT_TRUE(args.HasOption('c'));
  EXPECT_TRUE(args.HasOption("console"));
  EXPECT_TRUE(args.HasOption('1'));
  EXPECT_TRUE(args.HasOption("mv1"));
  EXPECT_TRUE(args.HasOption("ivt"));
  EXPECT_TRUE(args.HasOption("demo"));
  EXPECT_TRUE(args.HasOption("uitxt"));
  EXPECT_TRUE(args.HasOption('l'));
  EXPECT_FALSE(args.HasOption("tovri"));
  EXPECT_FALSE(args.HasOption("xamb"));
  EXPECT_FALSE(args.HasOption('h'));
  EXPECT_EQ(args.GetOptionString("device"), "USB Audio");
  EXPECT_EQ(args.GetOptionString('d'), "USB Audio");
  EXPECT_EQ(args.GetOptionString("h323test"), "1.2.3.4");
  EXPECT_EQ(args.GetOptionString("alsa", "none"), "none");
  ASSERT_EQ(args.GetCount(), 2);
  EXPECT_EQ(args.GetParameter(0), "param1");
  EXPECT_EQ(args.GetParameter(1), "param2");
  // An index past the last parameter gives an empty string.
  EXPECT_EQ(args.GetParameter(2), "");

  // Letters after a single dash can be joined: "-ch" sets both c and h.
  PArgList combined("-ch");
  EXPECT_TRUE(combined.Parse(kKeystationSpec));
  EXPECT_TRUE(combined.HasOption("console"));
  EXPECT_TRUE(combined.HasOption("help"));
}

TEST(PtlibArgs, TrunkhostOptionsAfterParametersAndAttachedValues)
{
  // Each row gives the command line, then the expected values and parameter count. In "-dk7 word",
  // d is a switch, so k follows in the same word and takes the rest, "7". In "-- -k 5", the double
  // dash ends the options, leaving two parameters.
  struct {
    const char* line;
    const char* dir;
    const char* keepalive;
    bool devices;
    PINDEX params;
  } cases[] = {
      {"-k20", "", "20", false, 0},
      {"-k 20", "", "20", false, 0},
      {"--keepalive 20", "", "20", false, 0},
      {"--keepalive=20", "", "20", false, 0},
      {"extra -w /data/x -k5 -d", "/data/x", "5", true, 1},
      {"--workingdir=/a -h", "/a", "", false, 0},
      {"-dk7 word", "", "7", true, 1},
      {"-- -k 5", "", "", false, 2},
  };
  for (auto& c : cases) {
    PArgList args(c.line);
    EXPECT_TRUE(args.Parse(kTrunkhostSpec, false)) << c.line << ": " << args.GetParseError();
    EXPECT_EQ(args.GetOptionString("workingdir"), c.dir) << c.line;
    EXPECT_EQ(args.GetOptionString('k'), c.keepalive) << c.line;
    EXPECT_EQ(args.GetOptionString("keepalive").AsInteger(), PString(c.keepalive).AsInteger()) << c.line;
    EXPECT_EQ(args.HasOption("devices"), c.devices) << c.line;
    EXPECT_EQ(args.GetCount(), c.params) << c.line;
  }

  char prog[] = "trunkhost", a1[] = "-k", a2[] = "30", a3[] = "-k", a4[] = "40";
  char* argv[] = {prog, a1, a2, a3, a4};
  // The first argv entry becomes the program name, not a parameter. An option given twice keeps
  // both values, joined by a line break.
  PArgList fromArgv(5, argv, kTrunkhostSpec);
  EXPECT_EQ(fromArgv.GetProgramName(), "trunkhost");
  EXPECT_EQ(fromArgv.GetOptionCount('k'), 2);
  EXPECT_EQ(fromArgv.GetOptionString('k'), "30\n40");

  PArgList stopAtParam("word -d");
  stopAtParam.Parse(kTrunkhostSpec, true);  // options only before parameters
  EXPECT_FALSE(stopAtParam.HasOption('d'));
  // Parsing stops at "word", so "-d" is counted as a parameter too.
  EXPECT_EQ(stopAtParam.GetCount(), 2);
}

TEST(PtlibArgs, BadOptionStringsAndUnknownOptionsNeverCrash)
{
  const char* specs[] = {"", "-", "--", ".", ":", "::..", "a-", "-long", "x-:", "-:", "a-b-c-", "\x01\xff:", "a a.b:"};
  const char* lines[] = {"",           "-",  "--",          "---",   "--=",    "--=x",           "-x",      "--nosuch",
                         "--nosuch=1", "-k", "--keepalive", "-\xff", "- - --", "\"unterminated", "--help=1"};
  // Tries all 195 pairs of 13 option strings and 15 lines. Results are ignored; getting through
  // without a crash is the check.
  for (const char* spec : specs) {
    for (const char* line : lines) {
      PArgList args(line);
      args.Parse(spec);
      (void)args.GetCount();
      (void)args.GetOptionString('k');
    }
  }
  // "-k" swallows "--nosuch", and "-z" is unknown. Parse reports failure but still handles the
  // rest, so help is set and "param" is counted.
  PArgList args("-k --nosuch -z --help=1 param");
  EXPECT_FALSE(args.Parse(kTrunkhostSpec));
  EXPECT_FALSE(args.GetParseError().IsEmpty());
  EXPECT_EQ(args.GetOptionString('k'), "--nosuch");  // a value option takes the next word
  EXPECT_TRUE(args.HasOption("help"));
  EXPECT_EQ(args.GetCount(), 1);

  // A value option at the end of the line has nothing to take: Parse fails and the option does not
  // count as given.
  PArgList missing("-w");
  EXPECT_FALSE(missing.Parse(kTrunkhostSpec));
  EXPECT_FALSE(missing.HasOption('w'));

  PArgList shifted("a b c");
  shifted.Parse("");
  // Shift drops parameters from the front, so "c" moves to index 0; shifting by more than remain
  // leaves none.
  shifted.Shift(2);
  EXPECT_EQ(shifted.GetCount(), 1);
  EXPECT_EQ(shifted[0], "c");
  shifted.Shift(99);
  EXPECT_EQ(shifted.GetCount(), 0);
}
