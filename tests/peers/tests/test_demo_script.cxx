// scripts/demo.sh on this build tree: the peers come up on 127.0.0.2 at
// ports of their own, the panel's folder and settings point at them, and
// once the panel ends no peer is left running.
#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// Our own processes running one of the tree's peer programs with their logs
// in the given folder (other tests run the same programs meanwhile).
std::vector<std::string> PeersRunning(const std::string& bin, const std::string& logs)
{
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return {"/proc unreadable"};
  while (dirent* entry = ::readdir(proc)) {
    const std::string folder = std::string("/proc/") + entry->d_name;
    char target[4096];
    const ssize_t n = ::readlink((folder + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    const std::string exe(target, size_t(n));
    std::string arguments = testsupport::TempFolder::Read(folder + "/cmdline");
    for (char& c : arguments)
      c = c == '\0' ? ' ' : c;
    for (const char* peer : {"/loginpeer", "/mediapeer", "/matrixpeer"})
      if (exe == bin + peer && arguments.find(" " + logs + " ") != std::string::npos)
        found.push_back(std::string(entry->d_name) + ":" + arguments);
  }
  ::closedir(proc);
  return found;
}

// The build tree: the folder above this test program's.
std::string BuildTree()
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string path(self, size_t(n > 0 ? n : 0));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

TEST(DemoScript, BringsTheNetworkUpAndDownAroundThePanel)
{
  const char* source = std::getenv("KS_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string treePath = BuildTree();
  const char* tree = treePath.c_str();
  const std::string command = "echo quit | timeout 120 bash " + std::string(source) + "/scripts/demo.sh " + tree +
      " --null-audio > " + tree + "/demo-test.out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << testsupport::TempFolder::Read(std::string(tree) + "/demo-test.out");
  EXPECT_EQ(PeersRunning(std::string(tree) + "/bin", std::string(tree) + "/demo/logs"), std::vector<std::string>());

  const std::string demo = std::string(tree) + "/demo";
  const std::string ini = testsupport::TempFolder::Read(demo + "/config/Sonvera/softpanel.ini");
  std::smatch login, media;
  ASSERT_TRUE(std::regex_search(ini, login, std::regex("loginserver=127\\.0\\.0\\.2:([0-9]+)\n"))) << ini;
  ASSERT_TRUE(std::regex_search(ini, media, std::regex("mediaserver=127\\.0\\.0\\.2:([0-9]+)\n"))) << ini;
  EXPECT_NE(login[1], media[1]);
  for (const char* line : {"usemediaip=false\n", "recordsounddevice=NullAudio.\n", "[Quintar Config]\njitter=60-200\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line;
  for (const char* file : {"/keystation", "/cacert.pem", "/sounds/guitar.wav", "/logs/loginpeer.log",
                           "/logs/mediapeer.log", "/logs/matrixpeer.log"})
    EXPECT_TRUE(testsupport::TempFolder::Exists(demo + file)) << file;
  // The secrets reach no log.
  for (const char* secret : {"/pki/pass", "/pki/secret", "/pki/matrix"}) {
    std::string text = testsupport::TempFolder::Read(demo + secret);
    text = text.substr(0, text.find('\n'));
    ASSERT_EQ(text.size(), 32u);
    for (const char* log : {"/logs/loginpeer.log", "/logs/mediapeer.log", "/logs/matrixpeer.log"})
      EXPECT_EQ(testsupport::TempFolder::Read(demo + log).find(text), std::string::npos) << secret << " in " << log;
  }
}

}  // namespace
