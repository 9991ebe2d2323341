// The data endpoint's dictionary and panel operations, and the data
// connection's plumbing, with connections that record what reaches them.
#include <interface/dataendpoint.h>

#include <testsupport/soapPeers.h>
#include <testsupport/waitFor.h>
#include <ptlib/tsamutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts destroyed RecordingConnections across all tests, so a test that checks it sets it to 0
// first. It is atomic because the last holder may let go on another thread.
std::atomic<int> destroyed{0};

// Records every request as "Name(arg,arg)".
class RecordingConnection : public CDataConnection {
 public:
  using CDataConnection::CDataConnection;
  ~RecordingConnection() override { ++destroyed; }

  std::vector<std::string> Calls()
  {
    // The copy is made under the lock, so a test can compare it while other threads still record.
    TsaLockGuard lock(mutex);
    return calls;
  }

// Forms the whole body of an override. __func__ gives the bare method name, and __VA_OPT__ drops
// the comma when there are no arguments: RECORD() calls Join(rec_), RECORD(d) calls Join(rec_, d),
// and Dial(7) is stored as "Dial(7)". The text is built before the lock is taken, so only the
// push_back is guarded.
#define RECORD(...)                        \
  {                                        \
    std::ostringstream rec_;               \
    rec_ << __func__ << "(";               \
    Join(rec_ __VA_OPT__(, ) __VA_ARGS__); \
    rec_ << ")";                           \
    TsaLockGuard lock(mutex);              \
    calls.push_back(rec_.str());           \
  }
  void SetPanelReset(int v) override RECORD(v);
  void SetStartDial() override RECORD();
  void SetStopDial() override RECORD();
  void Dial(int d) override RECORD(d);
  void OnDialExtension(const PString& e) override RECORD(e);
  void RequestVolume(int v) override RECORD(v);
  void SetVolumeChanged(int l, int v) override RECORD(l, v);
  void SetFieldUpdate(int k, int r, int v, const PString& p) override RECORD(k, r, v, p);
  void RequestPartition(uint32_t id) override RECORD(id);
  void RequestRole(uint32_t id) override RECORD(id);
  void RequestConferences() override RECORD();
  void OnSetConfUpdate(uint64_t c, uint32_t s) override RECORD(c, s);
  void OnGetContactGroups() override RECORD();
  void OnGetContacts() override RECORD();
  void OnFindContacts(const PString& s) override RECORD(s);
  // The kind is cast to int so that the record holds its number, such as 1 for MODIF_DELETE.
  void OnivpModifyContactGroups(uint32_t g, const PString& n, ModifType k) override RECORD(g, n, int(k));
  void OnModifyContact(const PString& c, ModifType k) override RECORD(c, int(k));
  void OnModifyContact(uint32_t c, uint32_t g, ModifType k) override RECORD(c, g, int(k));
  void OnSetStatus(FCGlobals::clienttype_t t, uint32_t s, uint32_t i, uint32_t o) override RECORD(int(t), s, i, o);
  void OnSetClientMaster(uint32_t id, const PString& n) override RECORD(id, n);
  void OnSendInvite(int c, const PString& u, uint64_t conf, uint64_t d) override RECORD(c, u, conf, d);
  void OnSendChatMsg(uint64_t c, const PString& u, const PString& t, uint64_t d) override RECORD(c, u, t, d);
  void OnGetPreferences() override RECORD();
  // Only the lengths are recorded: "old" and "newer" give "OnModifyPassword(3,5)", which keeps the
  // texts themselves out of the record.
  void OnModifyPassword(const PString& a, const PString& b) override RECORD(a.GetLength(), b.GetLength());
  void OnSetICMode(int m) override RECORD(m);
  void OnSetIFBMode(FCGlobals::ifbmode_t m) override RECORD(int(m));
  void OnGetAltCredentials() override RECORD();
  void OnGetChannelContacts() override RECORD();
  void OnGetChannelsConfiguration() override RECORD();
  void OnGetChannelConferences(uint32_t c) override RECORD(c);
  void OnGetAvailableChannels() override RECORD();
  void OnAddChannel2Configuration(uint32_t c, int p, int d, int a, const PString& x) override RECORD(c, p, d, a, x);
  void OnDeleteChannelFromConfiguration(uint32_t c, int p, int d, const PString& x) override RECORD(c, p, d, x);
  void SetNetworkTimeout(int n) override RECORD(n);
#undef RECORD

 private:
  // Chosen for a request without arguments, so nothing stands between the brackets.
  static void Join(std::ostream&) {}
  template <class T, class... R>
  static void Join(std::ostream& s, const T& first, const R&... rest)
  {
    // The first value has no comma and each later one brings its own: 3, 1, 200 and "p" give
    // "3,1,200,p".
    s << first;
    ((s << "," << rest), ...);
  }
  TsaMutex mutex;
  std::vector<std::string> calls;
};

// Makes recording connections and keeps the link events as texts in one list, so a test can check
// their order as well as their number.
class RecordingEndpoint : public CDataEndPoint {
 public:
  CDataConnection* CreateConnection(const PString& token, OpalConnection*) override
  {
    return new RecordingConnection(*this, token);
  }
  void OnConnected(const PString& token) override { Note("connected " + std::string(token.View())); }
  void OnDisconnected(const PString& token) override { Note("disconnected " + std::string(token.View())); }
  void OnReset(CDataConnection& c) override { Note("reset " + std::string(c.GetToken().View())); }
  void Note(const std::string& e)
  {
    TsaLockGuard lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> Events()
  {
    TsaLockGuard lock(mutex);
    return events;
  }

 private:
  TsaMutex mutex;
  std::vector<std::string> events;
};

}  // namespace

// Makes the calls of the table in turn and then compares the connection's whole record with the
// expected list. A missing, extra, misrouted or reordered request fails the test.
TEST(DataEndPoint, EveryPanelOperationReachesItsConnectionRequest)
{
  RecordingEndpoint ep;
  // The cast holds because this endpoint's CreateConnection makes a RecordingConnection. Once
  // added, it belongs to the dictionary, and c stays valid only while it is registered.
  auto* c = static_cast<RecordingConnection*>(ep.CreateConnection("tok", nullptr));
  ASSERT_TRUE(ep.AddConnection(c));
  const PString t("tok");
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  // The values within a row differ, so swapped arguments would show. 1ull << 40 is 1099511627776,
  // which does not fit in 32 bits and would reveal a narrowed conference id; -4 and -1 would
  // reveal a lost sign.
  const std::vector<Case> cases = {
      {[&] { ep.SendInvite(t, 2, "bob", 42, 7); }, "OnSendInvite(2,bob,42,7)"},
      {[&] { ep.SendChatMsg(t, 5, "al", "hi;x", 9); }, "OnSendChatMsg(5,al,hi;x,9)"},
      {[&] { ep.SetFieldUpdate(t, 3, 1, 200, "p"); }, "SetFieldUpdate(3,1,200,p)"},
      {[&] { ep.SetConfUpdate(t, 1ull << 40, 3); }, "OnSetConfUpdate(1099511627776,3)"},
      {[&] { ep.SetStartDial(t); }, "SetStartDial()"},
      {[&] { ep.SetStopDial(t); }, "SetStopDial()"},
      {[&] { ep.SetDial(t, 7); }, "Dial(7)"},
      {[&] { ep.DialExtension(t, "123"); }, "OnDialExtension(123)"},
      {[&] { ep.RequestVolume(t, -4); }, "RequestVolume(-4)"},
      {[&] { ep.SetVolumeChanged(t, -1, 80); }, "SetVolumeChanged(-1,80)"},
      {[&] { ep.SetPanelReset(t, 1); }, "SetPanelReset(1)"},
      {[&] { ep.SelectPartition(t, 11); }, "RequestPartition(11)"},
      {[&] { ep.SelectRole(t, 12); }, "RequestRole(12)"},
      {[&] { ep.RequestConfList(t); }, "RequestConferences()"},
      {[&] { ep.GetContactGroups(t); }, "OnGetContactGroups()"},
      {[&] { ep.ivpModifyContactGroups(t, 4, "g", MODIF_DELETE); }, "OnivpModifyContactGroups(4,g,1)"},
      {[&] { ep.GetContacts(t); }, "OnGetContacts()"},
      {[&] { ep.FindContacts(t, "x"); }, "OnFindContacts(x)"},
      {[&] { ep.ModifyContact(t, PString("c"), MODIF_ADD); }, "OnModifyContact(c,0)"},
      {[&] { ep.ModifyContact(t, 8u, 9u, MODIF_MODIFY); }, "OnModifyContact(8,9,2)"},
      {[&] { ep.SetStatus(t, FCGlobals::CLIENTTYPE_1, 2, 3, 4); }, "OnSetStatus(1,2,3,4)"},
      {[&] { ep.SetClientMaster(t, 6, "m"); }, "OnSetClientMaster(6,m)"},
      {[&] { ep.SetICMode(t, 1); }, "OnSetICMode(1)"},
      {[&] { ep.SetIFBMode(t, FCGlobals::IFB_MODE_MONITOR); }, "OnSetIFBMode(1)"},
      {[&] { ep.GetPreferences(t); }, "OnGetPreferences()"},
      {[&] { ep.SetNetworkTimeout(t, 20); }, "SetNetworkTimeout(20)"},
      {[&] { ep.GetAltCredentials(t); }, "OnGetAltCredentials()"},
      {[&] { ep.ModifyPassword(t, "old", "newer"); }, "OnModifyPassword(3,5)"},
      {[&] { ep.GetAvailableChannels(t); }, "OnGetAvailableChannels()"},
      {[&] { ep.GetChannelContacts(t); }, "OnGetChannelContacts()"},
      {[&] { ep.GetChannelConfigurations(t); }, "OnGetChannelsConfiguration()"},
      {[&] { ep.GetChannelConferences(t, 5); }, "OnGetChannelConferences(5)"},
      {[&] { ep.AddChannel2Configuration(t, 7, 2, 1, 0, ""); }, "OnAddChannel2Configuration(7,2,1,0,)"},
      {[&] { ep.DeleteChannelFromConfiguration(t, 7, 2, 1, "e"); }, "OnDeleteChannelFromConfiguration(7,2,1,e)"},
  };
  for (const Case& k : cases)
    k.call();
  std::vector<std::string> expected;
  for (const Case& k : cases)
    expected.push_back(k.expected);
  EXPECT_EQ(c->Calls(), expected);

  // The same operations on an unknown token reach nothing and fail nothing;
  // only the conference update says so.
  testsupport::LogCapture log;
  // Taken after the whole table has run, so an equal count later shows that no request for
  // "nobody" strayed to the registered connection.
  const size_t before = c->Calls().size();
  ep.SetConfUpdate("nobody", 1, 1);
  ep.GetContacts("nobody");
  ep.ModifyPassword("nobody", "a", "b");
  EXPECT_EQ(c->Calls().size(), before);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[DATA_EP]SetConfUpdate(): Failed to get data connection!"), std::string::npos);
  // The search for "Failed" starts at the GetContacts line, because the failure logged by
  // SetConfUpdate comes before it and must not count. Forward logs an operation before the lookup,
  // so that line appears for an unknown token too.
  EXPECT_EQ(text.find("Failed", text.find("[DATA_EP]GetContacts(")), std::string::npos);
}

// Follows one token through registration, a refused duplicate and a removal while another thread
// holds the lock. The destruction count is checked before and after that thread lets go.
TEST(DataEndPoint, DictionaryRegistersOnceAndDestroysAfterTheLastHolder)
{
  RecordingEndpoint ep;
  // Connections of other tests count too. The duplicate below lives until the end of this test, so
  // the final count of 1 can only come from the first connection.
  destroyed = 0;
  auto* first = ep.CreateConnection("a", nullptr);
  ASSERT_TRUE(ep.AddConnection(first));
  EXPECT_TRUE(ep.HasConnection("a"));
  EXPECT_FALSE(ep.AddConnection(nullptr));

  // A second connection under the same token is refused; the first stays.
  std::unique_ptr<CDataConnection> duplicate(ep.CreateConnection("a", nullptr));
  {
    testsupport::LogCapture log;
    // After the refusal the unique_ptr still owns the duplicate. It is declared after ep, so it is
    // deleted before the endpoint it refers to.
    EXPECT_FALSE(ep.AddConnection(duplicate.get()));
    EXPECT_EQ(log.Count("[DATA_EP]AddConnection(): Duplicate connection"), 1);
  }
  EXPECT_EQ(ep.GetConnectionWithLock("a").GetObject(), first);
  EXPECT_EQ(ep.GetConnectionCount(), 1);

  // Removal while another thread holds the connection for an operation: the
  // operation completes, and the connection goes once it lets go.
  std::atomic<bool> holding{false}, release{false}, done{false};
  std::thread holder([&] {
    // Held until the lambda ends, so the lock covers both the wait and the request that follows
    // it.
    PSafePtr<CDataConnection> held = ep.GetConnectionWithLock("a", PSafeReadWrite);
    holding = true;
    while (!release)
      std::this_thread::yield();
    // By now the token has left the dictionary, but the held pointer still reaches a living
    // object.
    held->OnGetContacts();
    done = true;
  });
  // Without this wait the removal could come first, and the holder would then get a null pointer.
  ASSERT_TRUE(testsupport::WaitFor([&] { return holding.load(); }));
  EXPECT_TRUE(ep.RemoveConnection(first));
  EXPECT_FALSE(ep.HasConnection("a"));
  EXPECT_EQ(ep.GetConnectionWithLock("a"), nullptr);
  // The token can no longer be found, yet the object lives: removal from the dictionary and
  // destruction are separate steps.
  EXPECT_EQ(destroyed.load(), 0);
  release = true;
  holder.join();
  EXPECT_TRUE(done);
  // After the join the holder's pointer is gone, but the destruction may follow a little later, so
  // the test waits for the count instead of reading it once.
  EXPECT_TRUE(testsupport::WaitFor([&] { return destroyed.load() == 1; }));
}

TEST(DataConnection, ChannelPlumbingAndLinkEvents)
{
  RecordingEndpoint ep;
  // Lives on the stack and is not added to ep, so the dictionary does not delete it. It is
  // declared after ep and therefore goes first.
  RecordingConnection c(ep, "tok");
  {
    testsupport::LogCapture log;
    const BYTE b[1] = {1};
    EXPECT_EQ(c.Send(b, 1), -1);
    EXPECT_EQ(log.Count("CDataConnection::Send(): m_pChannel = NULL!"), 1);
  }
  // Open needs the channel that Create makes, just as Send does.
  EXPECT_FALSE(c.Open("a", "b"));
  ASSERT_TRUE(c.Create());
  const BYTE b[1] = {1};
  EXPECT_EQ(c.Send(b, 1), 0);  // a plain channel sends nothing

  c.OnReset();  // not connected: the endpoint hears nothing
  // From here the events go through the channel, as a link would report them. Connect is reported;
  // reset clears the flag and is reported; the second connect arms the disconnect report again;
  // the first disconnect is reported and the direct second one is not. With the early reset that
  // makes six calls and four events.
  c.GetChannel()->OnConnected();
  EXPECT_TRUE(c.IsConnected());
  c.GetChannel()->OnReset();
  EXPECT_FALSE(c.IsConnected());
  c.GetChannel()->OnConnected();
  c.GetChannel()->OnDisconnected();
  c.OnDisconnected();  // reported once
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(ep.Events(), (std::vector<std::string>{"connected tok", "reset tok", "connected tok", "disconnected tok"}));
}
