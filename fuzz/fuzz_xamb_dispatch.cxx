// fuzz-link: ks_xamb ks_testsupport_iax2
// The server data protocol's receive path: the input is one frame as the
// data link delivers it (two addresses and one panel message), in a buffer
// of exactly its size, checked and dispatched by the panel's data
// connection to callbacks that read every text they are given.
#include <testsupport/detachedIax2Connection.h>

#include <iax2/data/iax2DataEndpoint.h>
#include <xamb/connection/xambdataconnection.h>

#include <cstddef>
#include <cstdint>

namespace {

// Makes sure that every text handed to a callback is really read, so a bad pointer or length shows
// up under a memory checker. The entry point passes each input to one long-lived connection;
// callbacks that result from it pass their texts to Read, which adds the bytes to this sink. Being
// volatile, the sink keeps the compiler from dropping those reads; its value is never used.
volatile size_t g_sink = 0;

void Read(const PString& text)
{
  // The cast keeps a byte such as 0xFF at 255 where char is signed; a text of "AB" adds 65 + 66 =
  // 131. The unsigned sum may wrap.
  for (char c : text.View())
    g_sink = g_sink + static_cast<unsigned char>(c);
}

// With override on each callback, a changed base signature fails to compile instead of leaving the
// texts unread.
class ReadingEndpoint : public Iax2DataEndpoint {
 public:
  // The one callback here that also reads its token; the others leave it unnamed.
  void OnReceivePartition(const PString& token, uint32_t id, const PString& name, const PString& description, int,
                          int) override
  {
    Read(token), Read(name), Read(description);
    g_sink = g_sink + id;
  }
  void OnReceiveConf(const PString&, uint64_t id, const PString& name, const PString& keyName, int, int, int,
                     int) override
  {
    Read(name), Read(keyName);
    g_sink = g_sink + id;
  }
  void OnReceiveContact(const PString&, int, uint32_t, uint32_t, int, uint64_t address, const PString& entry, int,
                        int) override
  {
    Read(entry);
    g_sink = g_sink + address;
  }
  void OnReceiveInvite(const PString&, int, const PString& user, uint64_t, uint64_t, int, int) override { Read(user); }
  void OnReceiveChatMsg(const PString&, uint32_t, const PString& user, const PString& text, uint64_t, int, int) override
  {
    Read(user), Read(text);
  }
  void OnReceiveConfParticipant(const PString&, int, uint64_t, uint64_t, int, const PString& name, int, int) override
  {
    Read(name);
  }
  void OnReceiveAltCredentials(const PString&, int, const PString& host, const PString& user, const PString& password,
                               const PString& rest, int, int) override
  {
    Read(host), Read(user), Read(password), Read(rest);
  }
  void OnReceiveChannelConfiguration(const PString&, int, uint32_t, const PString& login, const PString& password,
                                     const PString& name, const PString& key, int, int, int, int, int) override
  {
    Read(login), Read(password), Read(name), Read(key);
  }
  void OnReceiveChannelContact(const PString&, int, uint32_t, const PString& name, const PString& key,
                               FCGlobals::permission_t, int, uint64_t, uint32_t, const PString& master, int, int, int,
                               int) override
  {
    Read(name), Read(key), Read(master);
  }
  void OnReceiveForceDisconnect(const PString&, const PString& reason, const PString& codec) override
  {
    Read(reason), Read(codec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Built on the first call and never deleted, so connection state can carry over and a failure
  // may depend on earlier inputs.
  static auto* panel = new iax2test::DetachedDataConnection<ReadingEndpoint, CXambDataConnection>;
  panel->Receive(data, size);
  return 0;
}
