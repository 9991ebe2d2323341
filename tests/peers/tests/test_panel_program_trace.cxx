// The panel program's configured trace level reaches every trace site: the
// real "keystation --uitxt" logs in to the peers on loopback with a given
// "tracelevel" in its ini, and its log shows the data link's frame dumps
// (trace level 5) exactly when that level is 5 or more.
#include "demoProcesses.h"

#include <peers/serverPeers.h>
#include <testsupport/childProcess.h>
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

namespace {

constexpr const char* kTraceHost = "127.0.0.2";
constexpr const char* kFrameDump = "[HDLC_FRAME]Print(): Frame Dump:";
// Written at logger level 32 for every frame received: shows that frames
// went by at a level that lets the logger write level-5 lines.
constexpr const char* kFrameReceived = "[HDLC_PROC] OnReceiveFrame(): Received Frame";

struct TraceRow {
  int traceLevel;
  bool dumps;
};

void PrintTo(const TraceRow& row, std::ostream* out)
{
  *out << "tracelevel " << row.traceLevel;
}

class PanelProgramTrace : public ::testing::TestWithParam<TraceRow> {
 protected:
  peers::ServerPeers servers{kTraceHost, "trace-secret", {{"ann", "ann-Pa55", 77}}};
  testsupport::TempFolder root;
};

TEST_P(PanelProgramTrace, FrameDumpsFollowTheConfiguredLevel)
{
  namespace fs = std::filesystem;
  const TraceRow& row = GetParam();
  ASSERT_EQ("", servers.Start());
  // The program folder: the built program and the CA the log-in checks.
  const fs::path prog = fs::path(root.Path()) / "prog";
  const fs::path userFolder = fs::path(root.Path()) / "config" / "Sonvera";
  fs::create_directories(prog);
  fs::create_directories(userFolder);
  std::error_code error;
  fs::create_hard_link(demotest::BuildTree() + "/bin/keystation", prog / "keystation", error);
  if (error)
    fs::copy_file(demotest::BuildTree() + "/bin/keystation", prog / "keystation");
  fs::copy_file(servers.certificates.CaFile(), prog / "cacert.pem");
  const std::string host = kTraceHost;
  ASSERT_TRUE(testsupport::TempFolder::Write(
      (userFolder / "softpanel.ini").string(),
      "[Settings]\ntracelevel=" + std::to_string(row.traceLevel) +
          "\nrecordsounddevice=NullAudio.\nplaysounddevice=NullAudio.\nringsounddevice=NullAudio.\n"
          "[Client Config]\nloginserver=" +
          servers.LoginServer() + "\nmediaserver=" + host + ":" + std::to_string(servers.media.Port()) +
          "\nusemediaip=false\n"));

  testsupport::ChildProcess panel({.argv = {(prog / "keystation").string(), "--uitxt"},
                                   .env = {"HOME=" + root.Path(), "XDG_CONFIG_HOME=" + root.File("config")},
                                   .workingFolder = prog.string(),
                                   .errorFile = root.File("keystation.stderr")});
  ASSERT_TRUE(panel.WaitFor("panel ready")) << panel.Output();
  panel.Type("login ann ann-Pa55");
  // The authentication arrives over the data link: frames went both ways.
  ASSERT_TRUE(panel.WaitFor("authenticated 'ann'")) << panel.Output();
  panel.Type("quit");
  ASSERT_EQ(0, panel.Finish()) << panel.Output();

  const std::string log = testsupport::TempFolder::Read((userFolder / "softpanellog" / "softpanel.log").string());
  ASSERT_NE(std::string::npos, log.find("Config is set up, trace level adjusted")) << "the program's own log";
  EXPECT_EQ(row.traceLevel >= 5, log.find(kFrameReceived) != std::string::npos);
  EXPECT_EQ(row.dumps, log.find(kFrameDump) != std::string::npos) << "trace level " << row.traceLevel;
}

INSTANTIATE_TEST_SUITE_P(Levels, PanelProgramTrace,
                         ::testing::Values(TraceRow{4, false}, TraceRow{5, true}, TraceRow{9, true}),
                         [](const ::testing::TestParamInfo<TraceRow>& info) {
                           return "Level" + std::to_string(info.param.traceLevel);
                         });

}  // namespace
