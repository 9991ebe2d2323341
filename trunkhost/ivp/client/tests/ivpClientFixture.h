// The IVP client's tests: a "trunkhost.ini" with free ports and the file
// audio back end in a temporary folder, attached to the process's settings;
// at the end the client is deleted and the settings detached.
#pragma once

#include <trunkhost/ivp/client/trunkhostIvpClient.h>

#include <trunkhost/trunkhostConfig.h>

#include <ptlib/config.h>

#include <gtest/gtest.h>

#include <testsupport/soapPeers.h>
#include <testsupport/trunkhostSettings.h>

#include <memory>
#include <string>

namespace ivpclienttest {

class ClientFixture : public testing::Test {
 protected:
  void SetUp() override
  {
    const std::string ini = m_folder.File("trunkhost.ini");
    ASSERT_TRUE(testsupport::TempFolder::Write(ini, testsupport::TrunkhostTestIni(m_ports)));
    m_config = std::make_unique<PConfig>(PString(ini), PString("Settings"));
    TrunkhostConfig::Instance().Attach(m_config.get());
  }
  void TearDown() override
  {
    TrunkhostIvpClient::DeleteInstance();
    TrunkhostConfig::Instance().Attach(nullptr);
  }

  testsupport::TempFolder m_folder;
  testsupport::TrunkhostTestPorts m_ports;
  std::unique_ptr<PConfig> m_config;
};

}  // namespace ivpclienttest
