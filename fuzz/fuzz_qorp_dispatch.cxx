// fuzz-link: qorp
// Whole HTTP requests, as a panel would send them, reach the conference-
// control dispatcher through an in-memory receive: the log-ins, the update
// status, the test operation and the file transfer (DIME and inline uploads,
// downloads, the software list) are on, with uploads stored in a folder of
// their own that is emptied after each input.
#include "../qorp/src/qorpService.h"
#include "fuzzTempFolder.h"
#include "fuzzSoapInput.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Answers every operation with strings from the request, as a log-in
// server would.
class FuzzServer : public CQorpLS {
 public:
  explicit FuzzServer(std::string folder)
      : CQorpLS(FuzzSoapServerSettings(CQorpLS::DefaultSettings())), m_folder(std::move(folder))
  {}

  int AuthenticateDrovetUser(char* username, char* password, char* version, char* address, int callId,
                             ns__qorpl_authresponse_t* response) override
  {
    if (username == nullptr || password == nullptr)
      return -3;
    response->userStatus = AnswerString("ok");
    response->userId = callId;
    response->drovetVersionStatus = AnswerString(version);
    response->drovetVersionName = AnswerString(version);
    response->routerIvpAddress = AnswerString(address);
    response->routerInitialKey = AnswerString(password);
    return 0;
  }
  int AuthenticateChannel(char* username, char* password, char* version, char* address, int callId,
                          ns__qorpl_channel_authresponse_t* response) override
  {
    if (username == nullptr || password == nullptr)
      return -3;
    response->status = AnswerString("ok");
    response->channelId = callId;
    response->channelVersionName = AnswerString(version);
    response->routerIvpAddress = AnswerString(address);
    return 0;
  }
  int SetUpdateStatus(char* username, int status, int* result) override
  {
    *result = status;
    return username != nullptr ? 0 : -2;
  }
  int Test(char* text) override { return text != nullptr ? static_cast<int>(std::strlen(text)) : -1; }
  PString GetCurrentSoftwareFile() override { return PString((m_folder + "/current").c_str()); }
  int GetCurrentSoftwareSize() override { return 4; }
  PString GetCurrentSoftwareVersionName() override { return "QRL MVB 2.7.1"; }

 private:
  std::string m_folder;
};

struct Rig {
  Rig() : server(Folder().Path())
  {
    SoapFileTransfer::WriteFile(Folder().File("current"), reinterpret_cast<const unsigned char*>("mvb1"), 4);
    SoapFileTransfer::WriteFile(Folder().File("image.jpg"), reinterpret_cast<const unsigned char*>("jpeg"), 4);
    SoapFileSettings files;
    files.enabled = true;
    files.folder = Folder().Path();
    files.uploadCap = 1u << 16;
    server.SetFileTransfer(files);
  }
  static const FuzzTempFolder& Folder()
  {
    static const FuzzTempFolder folder("fuzz_qorp");
    return folder;
  }
  FuzzServer server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Rig* rig = new Rig;
  // One context serves every input, initialised afresh after each (as a
  // serving thread's context serves one connection after another): making
  // and freeing a context of some 160 KB per input cost more than most
  // inputs do.
  static struct soap* ctx = soap_new();
  ctx->frecv = Receive;  // the service's whole-body reads wrap it
  QorpService::Prepare(rig->server, ctx);
  ctx->fsend = Discard;
  g_input = Input{data, size, 0};
  QorpService::ServeConnection(ctx);
  SoapReinitialise(ctx);
  Rig::Folder().Empty({"current", "image.jpg"});
  return 0;
}
