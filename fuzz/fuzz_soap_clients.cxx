// fuzz-link: nubra qorp
// Server answers as the two SOAP clients read them: the first input byte
// picks an operation of the interface-control or conference-control client,
// the rest is the whole HTTP answer (headers, envelope, faults, DIME
// attachments) that an in-memory connection hands back. Downloads are stored
// in a folder of their own that is emptied after each input. The DIME
// options reader also gets the input as an options field of exactly its
// size.
#include <nubra/CNubraC.h>
#include <qorp/CQorpLC.h>

#include <soapenv/soapFiles.h>

#include "fuzzTempFolder.h"
#include "fuzzSoapInput.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

int g_socket = -1;  // an open descriptor that stands for the connection

SOAP_SOCKET Open(struct soap*, const char*, const char*, int)
{
  return g_socket;
}

int Close(struct soap*)
{
  return SOAP_OK;
}

int CloseSocket(struct soap*, SOAP_SOCKET)
{
  return SOAP_OK;
}

int ShutDownSocket(struct soap*, SOAP_SOCKET, int)
{
  return SOAP_OK;
}

}  // namespace

// Puts the in-memory connection on a client's context.
struct SoapClientAccess {
  template <class Client>
  static void Install(Client& client)
  {
    struct soap* ctx = client.m_soap;
    if (ctx == nullptr)
      std::abort();
    ctx->fopen = Open;
    ctx->fclose = Close;
    ctx->fclosesocket = CloseSocket;
    ctx->fshutdownsocket = ShutDownSocket;
    ctx->fsend = Discard;
    ctx->recv_maxlength = kFuzzMessageLimit;
    // The client reads each answer whole through the receive it was made
    // with: the input takes that receive's place beneath its reads.
    auto* user = static_cast<SoapUserData*>(ctx->user);
    if (user != nullptr && user->body.runtime.receive != nullptr)
      user->body.runtime.receive = Receive;
    else
      ctx->frecv = Receive;
  }
  // Frees what the client's last answer keeps (its strings stay readable
  // until the next call): an input that leaves memory behind is run again
  // by libFuzzer and the whole heap scanned for a leak, which cost far more
  // than the input itself.
  template <class Client>
  static void FreeAnswer(Client& client)
  {
    soap_destroy(client.m_soap);
    soap_end(client.m_soap);
  }
};

namespace {

struct Rig {
  Rig() : nubra("http://127.0.0.1:8009/", nullptr), qorp("http://127.0.0.1:443/", nullptr, Plain())
  {
    g_socket = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    SoapFileTransfer::WriteFile(Folder().File("upload"), reinterpret_cast<const unsigned char*>("upload"), 6);
    SoapFileSettings files;
    files.enabled = true;
    files.folder = Folder().Path();
    files.uploadCap = 1u << 16;
    nubra.SetFileTransfer(files);
    qorp.SetFileTransfer(files);
    SoapClientAccess::Install(nubra);
    SoapClientAccess::Install(qorp);
  }
  static CQorpLCOptions Plain()
  {
    CQorpLCOptions options;
    options.allowHttp = true;
    options.checkHostName = false;
    return options;
  }

  static const FuzzTempFolder& Folder()
  {
    static const FuzzTempFolder folder("fuzz_clients");
    return folder;
  }
  CNubraC nubra;
  CQorpLC qorp;
};

char g_token[] = "token";
char g_name[] = "image.jpg";
char g_text[] = "key";

using Operation = std::function<void(Rig&)>;

const std::vector<Operation>& Operations()
{
  static const std::vector<Operation> operations = {
      [](Rig& r) {
        m_versionresponse a{};
        r.nubra.GetVersion(g_token, &a);
      },
      [](Rig& r) {
        m_statusresponse a{};
        r.nubra.GetStatus(g_token, &a);
      },
      [](Rig& r) {
        m_statuswithsequenceresponse a{};
        r.nubra.GetStatusWithSequence(g_token, &a);
      },
      [](Rig& r) {
        m_intinforesponse a{};
        r.nubra.GetInterfaceInformation(g_token, 1, 0, &a);
      },
      [](Rig& r) {
        m_createconnectionresponse a{};
        r.nubra.CreateConnection(g_token, g_text, g_text, g_text, 1, g_text, 2, g_text, &a);
      },
      [](Rig& r) {
        m_connectionstatusresponse a{};
        r.nubra.GetConnectionStatus(g_token, 1, &a);
      },
      [](Rig& r) {
        m_arrayconnectionstatusresponse a{};
        r.nubra.GetAllConnectionStatus(g_token, &a);
      },
      [](Rig& r) {
        m_updateconferenceresponse a{};
        r.nubra.UpdateConference(g_token, 1, 2, 3, g_text, &a);
      },
      [](Rig& r) {
        m_identifyportresponse a{};
        r.nubra.IdentifyPort(g_token, 1, 0, 0, 1, 0, &a);
      },
      [](Rig& r) {
        m_conferencestatusresponse a{};
        r.nubra.GetConferenceStatus(g_token, 1, 2, &a);
      },
      [](Rig& r) {
        m_statisticresponse a{};
        r.nubra.GetStatistics(g_token, 1, &a);
      },
      [](Rig& r) {
        m_lastaudiodevresponse a{};
        r.nubra.GetLastAudioDeviceSelection(g_token, 1, &a);
      },
      [](Rig& r) {
        char* value = nullptr;
        r.nubra.GetGlobalConfiguration(g_token, g_text, &value);
      },
      [](Rig& r) {
        char* list = nullptr;
        r.nubra.GetAllConnections(g_token, &list);
      },
      [](Rig& r) {
        int result = 0;
        r.nubra.Command(g_token, 1, g_text, &result);
      },
      [](Rig& r) {
        char* names[] = {g_name, g_text};
        r.nubra.GetData(2, names);
      },
      [](Rig& r) { r.nubra.GetImage(g_name); },
      [](Rig& r) { r.nubra.GetSoftwareFile("current.mvb"); },
      [](Rig& r) {
        m_arraysoftware2 list{};
        r.nubra.GetAvailableSoftware("QRL MVB 2", &list);
      },
      [](Rig& r) {
        std::string path = Rig::Folder().File("upload");
        char* paths[] = {path.data()};
        m_arrayofname2 names{};
        r.nubra.PutData(1, paths, &names);
      },
      [](Rig& r) {
        m_authresponse a{};
        r.qorp.AuthenticateDrovetUser(g_text, g_text, g_text, g_text, 7, &a);
      },
      [](Rig& r) {
        m_channel_authresponse a{};
        r.qorp.AuthenticateChannel(g_text, g_text, g_text, g_text, 7, &a);
      },
      [](Rig& r) {
        int result = 0;
        r.qorp.SetUpdateStatus(g_text, 1, &result);
      },
      [](Rig& r) {
        char* names[] = {g_name, g_text};
        r.qorp.GetData(2, names);
      },
      [](Rig& r) { r.qorp.GetImage(g_name); },
      [](Rig& r) { r.qorp.GetSoftwareFile("current.mvb", "local.mvb"); },
      [](Rig& r) {
        m_arraysoftware list{};
        r.qorp.GetAvailableSoftware("QRL MVB 2", &list);
      },
      [](Rig& r) {
        std::string path = Rig::Folder().File("upload");
        char* paths[] = {path.data()};
        m_arrayofname names{};
        r.qorp.PutData(1, paths, &names);
      },
  };
  return operations;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  static Rig* rig = new Rig;

  // The options reader sees only the bytes it is given.
  std::unique_ptr<char[]> options(new char[size]);
  std::memcpy(options.get(), data, size);
  std::string name;
  if (SoapDimeOptionName(options.get(), size, name) && name.size() + 4 > size)
    __builtin_trap();

  const auto& operations = Operations();
  g_input = Input{data + 1, size - 1, 0};
  operations[data[0] % operations.size()](*rig);
  SoapClientAccess::FreeAnswer(rig->nubra);
  SoapClientAccess::FreeAnswer(rig->qorp);
  Rig::Folder().Empty({"upload"});
  return 0;
}
