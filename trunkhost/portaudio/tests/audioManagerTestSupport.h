// Shared pieces of the audio manager tests: settings in a temporary folder
// that is also the current folder (where the file back end's files live),
// and the errors the managers reported.
#pragma once

#include <portaudio/portAudioInfoManager.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace audiotest {

/// Operation, error and detail of one report.
struct Report {
  uint32_t operation, error, detail;
  bool operator==(const Report&) const = default;
};

inline std::vector<Report> TakeReports()
{
  std::vector<Report> out;
  std::unique_ptr<TrunkhostErrorQueue> queue(PortAudioInfoManager::Instance().RetrieveErrorQueue());
  while (TrunkhostError* e = queue->Dequeue()) {
    out.push_back({e->GetArea(), e->GetCode(), e->GetDetail()});
    delete e;
  }
  return out;
}

class SettingsFolder : public testing::Test {
 protected:
  void SetUp() override
  {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    m_previous = here;
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    Settings("");
    TakeReports();
  }
  void TearDown() override
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    EXPECT_EQ(chdir(m_previous.c_str()), 0);
  }
  /// Replaces the settings file's contents ([Audio] section lines).
  void Settings(const std::string& audio)
  {
    TrunkhostConfig::Instance().Attach(nullptr);
    testsupport::TempFolder::Write(m_dir.File("trunkhost.ini"), "[Audio]\n" + audio);
    m_file = std::make_unique<PConfig>(PString(m_dir.File("trunkhost.ini")), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_file.get());
  }
  std::string File(const std::string& name) const { return m_dir.File(name); }

  testsupport::TempFolder m_dir;
  std::unique_ptr<PConfig> m_file;
  std::string m_previous;
};

}  // namespace audiotest
