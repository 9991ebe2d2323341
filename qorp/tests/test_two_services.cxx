// Both services in one process: each server answers its own operations and
// faults, and refuses the other's, through the one shared environment.
#include "qorpTestServer.h"

#include <nubra/CNubraC.h>
#include <nubra/CNubraS.h>
#include <qorp/CQorpLC.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <string>

using testsupport::HttpExchange;
using testsupport::TestCertificates;
using testsupport::XmlText;

namespace twoservices {
// The conference-control table, to send its operations to the other server.
#include <qorp.nsmap>
}  // namespace twoservices

namespace {

// The client calls take a mutable char*, so the const of a literal is cast away here; nothing may
// write through the result.
char* ServiceText(const char* text)
{
  return const_cast<char*>(text);
}

class VersionServer : public CNubraS {
 public:
  VersionServer() : CNubraS(QuickSettings()) {}
  // Static because it runs while the base class is still being constructed, before this object's
  // own part exists.
  static SoapServerSettings QuickSettings()
  {
    SoapServerSettings settings;
    settings.acceptTimeoutMs = 200;
    return settings;
  }
  int GetVersion(char*, ns__nubra_versionresponse_t* response) override
  {
    response->versionName = AnswerString("nubra");
    return 0;
  }
  // A nonzero return is the operation's status: the test expects this -5 back as the result of the
  // client's GetStatus.
  int GetStatus(char*, ns__nubra_statusresponse_t*) override { return -5; }
};

}  // namespace

TEST(TwoServices, EachServerAnswersItsOwnOperationsAndFaults)
{
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok());
  VersionServer nubraServer;
  // Port 0 lets the system pick a free port, so GetPort is read only after Start. Success is 1
  // here, but 0 for the client calls below.
  ASSERT_EQ(nubraServer.Start("127.0.0.1", 0, nullptr, nullptr), 1);
  TestQorpServer qorpServer;
  int qorpPort = qorpServer.StartLocal(certs.ServerKeyFile());
  ASSERT_NE(qorpPort, 0);
  std::string nubraUrl = "http://127.0.0.1:" + std::to_string(nubraServer.GetPort());
  std::string qorpUrl = "https://127.0.0.1:" + std::to_string(qorpPort);

  // Declared after the servers and certificates, the clients are destroyed before them.
  CNubraC nubraClient(nubraUrl.c_str(), nullptr);
  CQorpLC qorpClient(qorpUrl.c_str(), certs.CaFile().c_str());
  m_versionresponse version{};
  m_statusresponse status{};
  m_authresponse user{};
  // Asserted rather than expected, since versionName is read next and is null until an answer
  // fills it.
  ASSERT_EQ(nubraClient.GetVersion(ServiceText("placeHolder_Vacant"), &version), 0);
  EXPECT_STREQ(version.versionName, "nubra");
  EXPECT_EQ(nubraClient.GetStatus(ServiceText("placeHolder_Vacant"), &status), -5);
  ASSERT_EQ(qorpClient.AuthenticateDrovetUser(ServiceText("u"), ServiceText("d"), ServiceText("v"), ServiceText("a"), 1,
                                              &user),
            0);
  EXPECT_EQ(user.userId, 2);
  // The arguments stay the same as in the first login, so the changed result can only come from
  // this field.
  qorpServer.loginResult = -3;
  EXPECT_EQ(qorpClient.AuthenticateDrovetUser(ServiceText("u"), ServiceText("d"), ServiceText("v"), ServiceText("a"), 1,
                                              &user),
            -3);

  // The other service's operation is unknown to each server.
  std::string answer =
      HttpExchange(nubraServer.GetPort(),
                   testsupport::SoapEnvelope("urn:qorpl", "<ns:qorpl-test><string>1</string></ns:qorpl-test>"));
  EXPECT_EQ(XmlText(answer, "faultcode"), "SOAP-ENV:Client") << answer;
  // This context takes the table from qorp.nsmap, while the call made on it is the nubra one.
  TlsCaller caller(certs.CaFile(), twoservices::namespaces);
  nubra::ns__nubra_versionresponse_t other{};
  EXPECT_EQ(nubra::soap_call_ns__nubra_getversion(caller.ctx, qorpUrl.c_str(), "", ServiceText("t"), &other),
            SOAP_CLI_FAULT);
  // The fault text is kept on the context, so it is read before another call uses that context.
  EXPECT_NE(std::string(soap_fault_string(caller.ctx)).find("not implemented"), std::string::npos);
}
