// The shared SOAP server on 127.0.0.1: a start that fails leaves no socket
// of its own open, so the port is free again for another server.
#include <soapenv/soapServer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A server with no service: what it accepts it closes. With failingCopies
// its prepare hook adds a runtime plugin that refuses to be copied, so the
// serving threads' contexts cannot be made once the port is bound.
class BareServer : public SoapServer {
 public:
  explicit BareServer(bool failingCopies) : SoapServer(Settings(), failingCopies ? kFailing : kPlain) {}
  ~BareServer() override { StopServing(); }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

 private:
  static SoapServerSettings Settings()
  {
    SoapServerSettings settings;
    settings.serveThreads = 2;
    settings.acceptTimeoutMs = 200;  // a stop is seen soon
    return settings;
  }
  static bool Prepare(SoapServer& server, struct soap* ctx, const char*, const char*)
  {
    SoapApplyServerSettings(ctx, static_cast<BareServer&>(server).m_settings);
    return true;
  }
  static bool PrepareUncopiable(SoapServer& server, struct soap* ctx, const char* keyFile, const char* keyPassword)
  {
    return Prepare(server, ctx, keyFile, keyPassword) && soap_register_plugin(ctx, CreatePlugin) == SOAP_OK;
  }
  static int CreatePlugin(struct soap*, struct soap_plugin* plugin, void*)
  {
    plugin->id = "uncopiable";
    plugin->data = nullptr;
    plugin->fcopy = [](struct soap*, struct soap_plugin*, struct soap_plugin*) { return SOAP_EOM; };
    plugin->fdelete = [](struct soap*, struct soap_plugin*) {};
    return SOAP_OK;
  }

  static constexpr Hooks kPlain{Prepare, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  static constexpr Hooks kFailing{PrepareUncopiable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

// The descriptors this process has open.
int OpenDescriptors()
{
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(folder))
    count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(folder);
  return count - 1;  // the folder's own
}

// A TCP socket bound to 127.0.0.1:port (0: a free one) and listening, or -1.
int Listen(int port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

}  // namespace

TEST(SoapServerStart, AFailedStartLeavesNoSocketOpenAndThePortFree)
{
  const struct {
    const char* what;
    bool portTaken;  // else the bind succeeds and the serving contexts fail
  } cases[] = {
      {"the port is taken: the bind fails", true},
      {"the serving threads' contexts cannot be made once bound", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int holder = Listen(0);
    ASSERT_GE(holder, 0);
    const int port = SoapBoundPort(holder);
    if (!c.portTaken)
      ::close(holder);
    BareServer failing(!c.portTaken);
    const int before = OpenDescriptors();
    EXPECT_EQ(failing.Start("127.0.0.1", port, nullptr, nullptr), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(failing.GetPort(), 0);
    if (c.portTaken)
      ::close(holder);
    // Another socket, and another server, may have the port now.
    const int other = Listen(port);
    EXPECT_GE(other, 0) << "port " << port << " still bound";
    if (other >= 0)
      ::close(other);
    BareServer next(false);
    EXPECT_EQ(next.Start("127.0.0.1", port, nullptr, nullptr), 1);
    EXPECT_EQ(next.GetPort(), port);
  }
}
