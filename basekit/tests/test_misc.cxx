// 64-bit dictionary key, global enumerations, sockets and events.
#include "basekit_test_util.h"

#include <basekit/PUInt64Key.h>
#include <basekit/fcEvent.h>
#include <basekit/fcGlobals.h>
#include <basekit/fcLogText.h>
#include <basekit/fcScheduler.h>
#include <basekit/fcThrowable.h>
#include <basekit/fcSock.h>

#include <ptlib/ptime.h>
#include <ptlib/tsamutex.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <limits>

using bktest::CaptureBuffer;

// The cases run along the edges where a narrower or signed implementation would give itself away:
// multiples of the hash modulus, the top bit, the carry out of 32 bits and the wrap at both ends
// of the range.
TEST(UInt64Key, HashCompareArithmeticAndPrint)
{
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct {
    uint64_t value;
    PINDEX hash;
  } hashes[] = {{0, 0}, {126, 126}, {127, 0}, {254, 0}, {255, 1}, {kMax, static_cast<PINDEX>(kMax % 127)}};
  // The hash is the value modulo 127, so 126 stays 126, 127 and 254 fall to 0, and 255 = 2 * 127 +
  // 1 gives 1.
  for (const auto& h : hashes)
    EXPECT_EQ(PUInt64Key(h.value).HashFunction(), h.hash) << h.value;
  // Written out as a literal besides the computed table entry: 2^7 leaves 1 modulo 127, so 2^64 =
  // 2^(9*7+1) leaves 2, and the largest value, one less, leaves 1.
  EXPECT_EQ(PUInt64Key(kMax).HashFunction(), 1);

  // With the top bit set, a signed comparison or a subtraction cast to int would order these two
  // the wrong way round. Both directions are tested so that the order stays consistent for sorted
  // containers.
  EXPECT_EQ(PUInt64Key(1ull << 63).Compare(PUInt64Key(1)), PObject::GreaterThan);
  EXPECT_EQ(PUInt64Key(1).Compare(PUInt64Key(1ull << 63)), PObject::LessThan);
  EXPECT_EQ(PUInt64Key(7).Compare(PUInt64Key(7)), PObject::EqualTo);
  EXPECT_TRUE(PUInt64Key(3) < PUInt64Key(4));

  // The postfix form hands back the old value, and the increment has to carry into the upper 32
  // bits.
  PUInt64Key k(0xFFFFFFFFull);
  EXPECT_EQ(k++, 0xFFFFFFFFull);
  EXPECT_EQ(static_cast<uint64_t>(k), 0x100000000ull);
  // Walks the value across zero in both directions: 0, down to the maximum, up to 0, down to the
  // maximum again, plus 2 gives 1, minus 3 gives the maximum less 1. Unsigned wrap-around is the
  // defined result at each step.
  PUInt64Key z(0);
  EXPECT_EQ(--z, kMax);
  EXPECT_EQ(++z, 0u);
  EXPECT_EQ(z--, 0u);
  EXPECT_EQ(static_cast<uint64_t>(z), kMax);
  z += 2;
  EXPECT_EQ(static_cast<uint64_t>(z), 1u);
  z -= 3;
  EXPECT_EQ(static_cast<uint64_t>(z), kMax - 1);

  std::ostringstream os;
  os << PUInt64Key(kMax);
  EXPECT_EQ(os.str(), "18446744073709551615");
  // Clone hands a new object to the caller, so the unique_ptr takes ownership. The comparison goes
  // through the PObject interface, which shows that the copy kept its value and its class.
  std::unique_ptr<PObject> clone(PUInt64Key(42).Clone());
  EXPECT_EQ(clone->Compare(PUInt64Key(42)), PObject::EqualTo);
  EXPECT_STREQ(PUInt64Key().GetClass(), "PUInt64Key");
  // The argument counts steps up the class hierarchy, so 1 names the direct parent.
  EXPECT_STREQ(PUInt64Key().GetClass(1), "PObject");

  // Comparing with another class is refused with an assertion.
  unsigned before = PAssertFailureCount();
  // Both objects are built from 5, so the class is what differs between them. The assertion is
  // counted and execution goes on, which is why the test can compare the counter before and after.
  PTimeInterval other(5);
  PUInt64Key key(5);
  key.Compare(other);
  EXPECT_EQ(PAssertFailureCount(), before + 1);
}

TEST(LogText, WhatTheScreenDoesNotShowIsWrittenOutAndUtf8IsKept)
{
  // The input is a std::string because one case holds a NUL byte: its explicit length of 10 covers
  // 3 + 1 + 4 + 1 + 1 bytes, where a plain literal would end after "nul".
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"Master", "Master"},
      {"two\r\nlines", "two\\r\\nlines"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"J\xc3\xbcrgen\xe2\x80\x94\xf0\x9f\x98\x80", "J\xc3\xbcrgen\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"", ""},
      // What the text panel shows as '?' is written out too: a typed name
      // with an escape sequence, an 8-bit control (CSI) and bytes of no
      // character stays on its line and moves no terminal's cursor.
      {"J\x1b[31mX\xc2\x9bY", "J\\x1b[31mX\\xc2\\x9bY"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      {"bad\xff\xc3(\xe2\x80", "bad\\xff\\xc3(\\xe2\\x80"},
  };
  // Backslashes are doubled, so a typed backslash followed by n cannot be mistaken for an escaped
  // line feed. Bytes are escaped one at a time: in the malformed case \xc3 is written out but the
  // "(" after it stays, and the cut-off \xe2\x80 at the end gives two escapes. \xc2\xa0 is the
  // first character past the 8-bit controls and is kept.
  for (const auto& c : cases)
    EXPECT_EQ(FCEscapeControls(c.in), c.out) << c.out;
}

// Each lookup takes a plain number and answers a fallback text beyond its last known value. For
// the user status the two unknowns differ: 0 is a known value with the text "Status Unknown",
// while 12, one past the last, gives "STATUS_UNKNOWN".
TEST(Globals, TextsTable)
{
  struct {
    const char* (*fn)(unsigned);
    unsigned value;
    const char* text;
  } cases[] = {
      {FCGlobals::GetUserStatusStr, 0, "Status Unknown"},
      {FCGlobals::GetUserStatusStr, 4, "Available"},
      {FCGlobals::GetUserStatusStr, 7, "Be Right Back"},
      {FCGlobals::GetUserStatusStr, 11, "On Air"},
      {FCGlobals::GetUserStatusStr, 12, "STATUS_UNKNOWN"},
      {FCGlobals::GetIntercomModeStr, 0, "NORMAL"},
      {FCGlobals::GetIntercomModeStr, 1, "PANEL"},
      {FCGlobals::GetIntercomModeStr, 2, "MODE_UNKNOWN"},
      {FCGlobals::GetIfbModeStr, 0, "IDLE"},
      {FCGlobals::GetIfbModeStr, 1, "MONITOR"},
      {FCGlobals::GetIfbModeStr, 9, "MODE_UNKNOWN"},
      {FCGlobals::GetPermissionTypeStr, 0, "PERMISSION_NO_ACCESS"},
      {FCGlobals::GetPermissionTypeStr, 1, "PERMISSION_LISTEN_ONLY"},
      {FCGlobals::GetPermissionTypeStr, 2, "PERMISSION_TALK_LISTEN"},
      {FCGlobals::GetPermissionTypeStr, 3, "PERMISSION_TALK_ONLY"},
      {FCGlobals::GetPermissionTypeStr, 10, "PERMISSION_UNKNOWN"},
      {FCGlobals::GetDirectionStr, 0, "DIRECTION_NONE"},
      {FCGlobals::GetDirectionStr, 3, "DIRECTION_DUPLEX"},
      {FCGlobals::GetDirectionStr, 4, "DIRECTION_UNKNOWN"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(c.fn(c.value), c.text) << c.value;
}

TEST(Globals, ConversionsTable)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  FCLogger& log = FCLogger::Instance(0);
  log.Init();
  // Each case reads the captured output straight after its call, so the log line has to be written
  // by then. The threaded mode is put back at the end because the logger instance is shared with
  // other tests.
  log.SetNonThreaded();
  log.SetLevel(4u);
  // The converters return different enumeration types, so each is wrapped in a lambda that casts
  // to int. A lambda without captures converts to a plain function pointer, which lets them all
  // share one table.
  struct {
    int (*fn)(int);
    int value;
    int expected;
    const char* logText;  // nullptr: nothing logged
  } cases[] = {
      {[](int v) { return int(FCGlobals::ConvertValueToEnumPermission(v)); }, 10, 10, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumPermission(v)); }, 50, 50, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumPermission(v)); }, 4, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumClientStatus(v)); }, 11, 11, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumClientStatus(v)); }, 12, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumClientType(v)); }, 3, 3, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumClientType(v)); }, -1, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumDirection(v)); }, 2, 2, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumPrivilege(v)); }, 1002, 1002, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumPrivilege(v)); }, 5, 1004, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumMasterType(v)); }, 3, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumTrunkhostType(v)); }, 1111, 1111, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumTrunkhostType(v)); }, 3, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumIntercomMode(v)); }, 1, 1, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumIntercomMode(v)); }, 2, 0,
       "FCGlobals::ConvertValueToEnumIntercomMode(2): Invalid Intercom Mode supplied. Defaulting to "
       "INTERCOM_MODE_NORMAL"},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumIfbMode(v)); }, 5, 0,
       "FCGlobals::ConvertValueToEnumIfbMode(5): Invalid IFB Mode supplied. Defaulting to IFB_MODE_IDLE"},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumEchoCancel(v)); }, 0, 0, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumEchoCancel(v)); }, 7, 1,
       "FCGlobals::ConvertValueToEnumEchoCancel(7): Invalid Echo Cancel State supplied. Defaulting to "
       "ECHO_CANCEL_ENABLED"},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumChannelType(v)); }, 1111, 1111, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumChannelType(v)); }, 3, 0,
       "FCGlobals::ConvertValueToEnumChannelType(3): Invalid Channel Type supplied. Defaulting to CHANNELTYPE_NONE"},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumApplicationType(v)); }, 999, 999, nullptr},
      {[](int v) { return int(FCGlobals::ConvertValueToEnumApplicationType(v)); }, 250, 0,
       "FCGlobals::ConvertValueToEnumApplicationType(250): Invalid Application Type supplied. Defaulting to "
       "APPLICATIONTYPE_ANY"},
  };
  // An unknown number is replaced by a default rather than refused, and that default is not 0
  // everywhere: privilege 5 becomes 1004 and echo cancel state 7 becomes 1. Some converters also
  // log the replacement, others do it silently, and the table pins down which.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Throws away whatever was written before, so that the next Take returns the output of this
    // one conversion.
    CaptureBuffer::Get().Take();
    EXPECT_EQ(c.fn(c.value), c.expected);
    std::string err = CaptureBuffer::Get().Take();
    if (c.logText == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      // The prefix is matched up to the opening bracket, which leaves the source position that
      // follows it free to change.
      EXPECT_NE(err.find("fcGlobals("), std::string::npos) << err;
      // The space before the line feed belongs to the log format and is part of the match.
      EXPECT_NE(err.find(" L04 General " + std::string(c.logText) + " \n"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(FCGlobals::APP_ZRSUI, 400u);
  EXPECT_EQ(FCGlobals::MAX_KXID_VALUE, 2147483647u);
  EXPECT_EQ(FCGlobals::EVENT_IVPMESSAGE, 6000u);
  FCGlobals::SetServerKeyPass("abcdefghi");
  EXPECT_EQ(FCGlobals::GetServerKeyPass(), "abcdefghi");
  log.SetThreaded();
}

// Code that reads these enumerations from files and messages casts the raw
// number first and validates it afterwards: holding any int value must be
// defined (fixed underlying type), so the sanitiser build stays quiet.
TEST(Globals, RawWireValuesFitTheEnumerations)
{
  // Volatile makes the compiler read the number at run time, so the casts below are real
  // conversions and not constants folded during the build.
  volatile int wire = 70000;
  FCGlobals::privilege_t privilege = static_cast<FCGlobals::privilege_t>(wire);
  // A negative number as well, since the underlying type has to be signed for -70000 to come back
  // unchanged.
  FCGlobals::echocancelstate_t echo = static_cast<FCGlobals::echocancelstate_t>(-wire);
  FCGlobals::trunkhoststatus_t status = static_cast<FCGlobals::trunkhoststatus_t>(wire + 1);
  FCAction::Priority priority = static_cast<FCAction::Priority>(wire);
  FCStandardThrowId id = static_cast<FCStandardThrowId>(wire);
  EXPECT_EQ(static_cast<int>(privilege), 70000);
  EXPECT_EQ(static_cast<int>(echo), -70000);
  EXPECT_EQ(static_cast<int>(status), 70001);
  EXPECT_EQ(static_cast<int>(priority), 70000);
  // An id without a text of its own gets the same text as -1 instead of reading past a table.
  EXPECT_STREQ(FCGetStandardThrowText(id), FCGetStandardThrowText(-1));
  // The second half of the pattern: the cast keeps 70000 as it is, and the converter then turns it
  // into the unknown value.
  EXPECT_EQ(FCGlobals::ConvertValueToEnumPrivilege(static_cast<int>(privilege)), FCGlobals::PRIVILEGE_UNKNOWN);
}

// ---------------------------------------------------------------------- sockets

namespace {
// Stands in for the host name check, so that the socket tests do not depend on how the machine
// resolves its own name. Answering 1 lets Listen go ahead, while the 0 of HostUnknown makes it
// fail.
int HostResolves()
{
  return 1;
}
int HostUnknown()
{
  return 0;
}

// Listening on port 0 leaves the choice to the system, so the number has to be asked for
// afterwards. It is returned in host byte order, and callers convert it with htons before Connect.
// If the query fails, the zeroed structure yields 0.
unsigned short BoundPort(const FCSock& s)
{
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(s.GetHandle(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

TEST(Sock, UdpEchoWithSenderAndTimeouts)
{
  // The check is a static setting shared by all FCSock objects, so it stays in force after this
  // test until another call replaces it.
  FCSock::SetHostNameCheck(&HostResolves);
  FCSock server, client;
  // Open takes 1 for a datagram socket and 0 for a stream socket, and answers 1 on success.
  ASSERT_EQ(server.Open(1), 1);
  EXPECT_EQ(server.GetKind(), FCSock::KindDatagram);
  ASSERT_EQ(server.Listen(0), 1);  // port 0: any free port
  unsigned short port = BoundPort(server);
  ASSERT_EQ(client.Open(1), 1);
  // Address and port are handed over in network byte order, unlike the host order port that
  // BoundPort returns.
  ASSERT_EQ(client.Connect(inet_addr("127.0.0.1"), htons(port)), 1);  // no traffic yet
  const unsigned char ping[] = "ping";
  EXPECT_EQ(client.Send(ping, 4), 4);

  unsigned char buf[64];
  timeval second{1, 0};
  unsigned long fromAddress = 0;
  unsigned short fromPort = 0;
  // Recv answers the number of bytes and fills in the sender. The client never chose a port
  // itself, so this is how the server learns where to reply.
  ASSERT_EQ(server.Recv(buf, sizeof(buf), &second, &fromAddress, &fromPort), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  // The sender comes back in network byte order, the same order Connect expects, so both values
  // can be passed on without conversion.
  EXPECT_EQ(fromAddress, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(fromPort), BoundPort(client));

  // Echo back to the reported sender.
  ASSERT_EQ(server.Connect(fromAddress, fromPort), 1);
  EXPECT_EQ(server.Send(buf, 4), 4);
  EXPECT_EQ(client.Recv(buf, sizeof(buf), &second), 4);

  // A result of 0 means that the time ran out, which is distinct from the -1 of a failure.
  timeval zero{0, 0};
  EXPECT_EQ(client.Recv(buf, sizeof(buf), &zero), 0);  // nothing: at once
  timeval shortWait{0, 20000};
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Recv(buf, sizeof(buf), &shortWait), 0);  // the time-out fires
  // One millisecond less than the 20 ms asked for, as a margin for rounding in the wait or the
  // clock.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(19));
  EXPECT_EQ(server.Close(), 1);
  // Close resets the handle to -1, and closing again answers 0 instead of acting on a descriptor
  // number that may belong to something else by then.
  EXPECT_EQ(server.GetHandle(), -1);
  EXPECT_EQ(client.Close(), 1);
  EXPECT_EQ(client.Close(), 0);
}

TEST(Sock, TcpEchoAttachAndPeerClose)
{
  FCSock::SetHostNameCheck(&HostResolves);
  FCSock listener;
  ASSERT_EQ(listener.Open(0), 1);
  // Address reuse has to be set before Listen, because it takes effect when the socket is bound.
  listener.SetReuse();
  ASSERT_EQ(listener.Listen(0), 1);
  unsigned short port = BoundPort(listener);

  // The client needs a thread of its own because Accept holds this one until a connection arrives.
  // The port is captured by value, and the listener is already listening, so the connection cannot
  // come too early.
  std::thread peer([port] {
    FCSock c;
    ASSERT_EQ(c.Open(0), 1);
    ASSERT_EQ(c.Connect(inet_addr("127.0.0.1"), htons(port)), 1);
    const unsigned char hello[] = "hello";
    EXPECT_EQ(c.Send(hello, 5), 5);
    unsigned char buf[16];
    timeval second{2, 0};
    EXPECT_EQ(c.Recv(buf, sizeof(buf), &second), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    EXPECT_EQ(c.SetLinger(0), 1);
    c.Close();
  });
  int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  FCSock conn;
  // Accept returns a bare descriptor, and Attach puts it into an empty FCSock. A second Attach
  // answers 0 and leaves the first descriptor in place, so it cannot leak by being overwritten.
  ASSERT_EQ(conn.Attach(accepted), 1);
  EXPECT_EQ(conn.Attach(12345), 0);  // already holds one
  EXPECT_EQ(conn.GetHandle(), accepted);
  unsigned char buf[16];
  timeval second{2, 0};
  ASSERT_EQ(conn.Recv(buf, sizeof(buf), &second), 5);
  EXPECT_EQ(conn.Send(buf, 5), 5);
  // Joining first guarantees that the peer has closed its end before the next receive. The end of
  // the connection has to answer -1 there because 0 already stands for a time-out.
  peer.join();
  // The peer closed: a receive answers -1.
  EXPECT_EQ(conn.Recv(buf, sizeof(buf), &second), -1);
  // Shutdown counts as the close: the handle number can still be read, but Close then answers 0,
  // as it does for a socket closed before.
  EXPECT_EQ(conn.Shutdown(), 1);
  EXPECT_EQ(conn.GetHandle(), accepted);  // unchanged by Shutdown
  EXPECT_EQ(conn.Close(), 0);  // not closed a second time
  EXPECT_EQ(listener.Close(), 1);

  FCSock udp;
  udp.Open(1);
  // A datagram socket has no connections to accept, so Accept answers -1.
  EXPECT_EQ(udp.Accept(), -1);
  udp.Close();
  EXPECT_EQ(FCSock::GetIP("localhost"), "");
}

// A datagram socket bound to one loopback address answers from it, so a
// peer that checks the sender's address recognises the reply.
TEST(Sock, ListenOnOneAddressRepliesFromIt)
{
  FCSock server, client;
  ASSERT_EQ(server.Open(1), 1);
  // The address is given in host byte order, and Listen converts it, as the ntohl below confirms.
  // It is not the usual loopback address, so a reply leaving from the default one would be
  // noticed.
  ASSERT_EQ(server.Listen(0, 0x7F000002), 1);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(getsockname(server.GetHandle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7F000002u);
  ASSERT_EQ(client.Open(1), 1);
  ASSERT_EQ(client.Listen(0), 1);
  // The address is converted here but the port is not: getsockname already delivered it in network
  // byte order.
  ASSERT_EQ(client.Connect(htonl(0x7F000002), bound.sin_port), 1);
  const unsigned char ping[] = {1, 2, 3};
  ASSERT_EQ(client.Send(ping, sizeof(ping)), 3);
  unsigned char buffer[8];
  timeval wait{5, 0};
  unsigned long from = 0;
  unsigned short fromPort = 0;
  ASSERT_EQ(server.Recv(buffer, sizeof(buffer), &wait, &from, &fromPort), 3);
  ASSERT_EQ(server.Connect(from, fromPort), 1);
  ASSERT_EQ(server.Send(ping, sizeof(ping)), 3);
  // The receive was given a pointer to this value and may have left less than five seconds in it,
  // so the next one starts from a full wait.
  wait = timeval{5, 0};
  ASSERT_EQ(client.Recv(buffer, sizeof(buffer), &wait, &from, &fromPort), 3);
  // An unsigned long can be 64 bits wide, while ntohl works on 32, hence the cast before the byte
  // order is changed.
  EXPECT_EQ(ntohl(uint32_t(from)), 0x7F000002u);
  EXPECT_EQ(fromPort, bound.sin_port);
  client.Close();
  server.Close();
}

// The address a connection towards a listener leaves from; a port no one
// listens on, a host name or a malformed address give none, naming the
// failed step.
TEST(Sock, LocalAddressTowardsAListener)
{
  FCSock::SetHostNameCheck(&HostResolves);
  FCSock listener, closed;
  ASSERT_EQ(listener.Open(0), 1);
  ASSERT_EQ(listener.Listen(0, 0x7F000001), 1);
  // Letting the system pick a port and then giving it back yields a number that was free a moment
  // ago, which is better than guessing a fixed one.
  ASSERT_EQ(closed.Open(0), 1);
  ASSERT_EQ(closed.Listen(0, 0x7F000001), 1);
  const uint16_t closedPort = BoundPort(closed);
  closed.Close();  // nothing listens there now
  struct Case {
    std::string address;
    uint16_t port;
    std::string local;
  };
  const Case cases[] = {
      {"127.0.0.1", BoundPort(listener), "127.0.0.1"},
      {"127.0.0.1", closedPort, ""},
      {"localhost", BoundPort(listener), ""},
      {"127.0.0.300", BoundPort(listener), ""},
      {"", BoundPort(listener), ""},
  };
  for (const Case& c : cases) {
    // Reset for each case, because success leaves the pointer null and a value from the previous
    // case would look like a failure.
    const char* failed = nullptr;
    EXPECT_EQ(FCSock::LocalAddressTowards(c.address, c.port, 3000, &failed), c.local) << c.address << ":" << c.port;
    // The step is named "Connect" for a refused connection and for unusable address text alike, so
    // a caller cannot tell the two apart by it.
    EXPECT_STREQ(failed, c.local.empty() ? "Connect" : nullptr) << c.address << ":" << c.port;
  }
  listener.Close();
  FCSock::SetHostNameCheck(nullptr);
}

TEST(Sock, ListenNeedsTheHostNameToResolve)
{
  FCSock s;
  ASSERT_EQ(s.Open(0), 1);
  FCSock::SetHostNameCheck(&HostUnknown);
  // A refusal by the name check does not spoil the socket: the same object listens as soon as the
  // check passes.
  EXPECT_EQ(s.Listen(0), 0);
  FCSock::SetHostNameCheck(&HostResolves);
  EXPECT_EQ(s.Listen(0), 1);
  FCSock other;
  other.Open(0);
  EXPECT_EQ(other.Listen(BoundPort(s)), 0);  // the port is taken
  other.Close();
  s.Close();
  FCSock::SetHostNameCheck(nullptr);  // back to the real check
  // An object that was never opened reports a failure even with a zero wait, where an open but
  // idle socket would answer 0.
  FCSock none;
  unsigned char b[4];
  timeval zero{0, 0};
  EXPECT_EQ(none.Recv(b, sizeof(b), &zero), -1);  // no socket
}

// The three failure reports go to standard output with these exact texts.
TEST(Sock, FailuresAreReportedOnStandardOutput)
{
  unsigned char b[4] = {1, 2, 3, 4};
  timeval wait{2, 0};

  FCSock none;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(none.Recv(b, sizeof(b), &wait), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "select error\n");

  // A datagram to the broadcast address without the broadcast option is refused.
  FCSock udp;
  ASSERT_EQ(udp.Open(1), 1);
  // For a datagram socket Connect just records the target, so a forbidden destination is accepted
  // here and the refusal shows up at the first Send. The report carries the errno number and not
  // its text.
  ASSERT_EQ(udp.Connect(inet_addr("255.255.255.255"), htons(9)), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(udp.Send(b, sizeof(b)), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Sendto Failed: " + std::to_string(EACCES) + "\n");
  udp.Close();

  // A connection refused on loopback leaves the socket in error: the port
  // is held by a bound socket that does not listen.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t localLength = sizeof(local);
  // The port in the structure was 0 when it was bound, so the number the system chose is read
  // back. Keeping the holder open stops another process from listening on that port during the
  // test.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  uint16_t closedPort = ntohs(local.sin_port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The descriptor is made non-blocking next, so that connect returns at once and the refusal can
  // stay pending on the socket for Recv to find.
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(closedPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  // On loopback the outcome may be known at once or still be in progress, so all three answers are
  // accepted.
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  FCSock refused;
  // From here the FCSock owns the descriptor and closes it, while the holder stays a bare
  // descriptor and is closed by hand.
  ASSERT_EQ(refused.Attach(fd), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(refused.Recv(b, sizeof(b), &wait), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "socket error\n");
  refused.Close();
  ::close(holder);
}

// ----------------------------------------------------------------------- events

namespace {
// Shared between the manager's thread, which runs the handlers, and the test thread. The lock
// guards both vectors; the counter is atomic so that the test can poll it without the lock.
// HandlerA raises it after its entries are stored, so a reached count means that the data is
// there.
struct Delivery {
  TsaMutex lock;
  std::vector<std::pair<std::string, int>> seen;  // handler, value
  std::vector<std::thread::id> threads;
  std::atomic<int> count{0};
};

// The argument is the pointer given to RegisterEvent, handed back unchanged, so it must stay valid
// as long as the handler can be called.
void HandlerA(void* arg, fcEvent& e)
{
  auto* d = static_cast<Delivery*>(arg);
  TsaLockGuard g(d->lock);
  d->seen.emplace_back("A", e.GetValue());
  d->threads.push_back(std::this_thread::get_id());
  ++d->count;
}

void HandlerB(void* arg, fcEvent& e)
{
  auto* d = static_cast<Delivery*>(arg);
  TsaLockGuard g(d->lock);
  d->seen.emplace_back("B", e.GetValue());
  ++d->count;
}

// Counts its living instances through an outside counter, which shows who frees an event. The
// counter is atomic because events are created on the test thread and may be destroyed on the
// manager's.
class CountedEvent : public fcEvent {
 public:
  CountedEvent(int id, int cls, int value, bool isStatic, std::atomic<int>* live)
      : fcEvent(id, cls, value, 9, isStatic), m_live(live)
  {
    ++*m_live;
  }
  ~CountedEvent() override { --*m_live; }

 private:
  std::atomic<int>* m_live;
};
}  // namespace

TEST(Events, PostedInOrderOnTheClassThread)
{
  bktest::TempDir dir;
  bktest::InitFramework(dir);
  // Both are declared outside the manager's block because handlers and event destructors can still
  // use them until the manager is gone.
  std::atomic<int> live{0};
  Delivery d;
  {
    fcEventManagerImpl manager(50);
    fcEvent probe(1, 2, 3, 4, true);
    EXPECT_EQ(probe.GetValue(), 3);
    EXPECT_EQ(probe.GetSubClass(), 4);
    // The return value tells whether anyone can receive the event. The probe is static and lives
    // on the stack, so the manager must not free it.
    EXPECT_FALSE(manager.SendEvent(&probe));  // nobody subscribed to class 2
    EXPECT_FALSE(manager.SendEvent(nullptr));
    EXPECT_EQ(manager.GetNumberOfHandlers(7), 0);

    ASSERT_TRUE(manager.RegisterEvent(1, 7, &HandlerA, &d));
    ASSERT_TRUE(manager.RegisterEvent(1, 7, &HandlerB, &d));
    // The same handler under a second id adds a handler but no class, hence one class and three
    // handlers below.
    ASSERT_TRUE(manager.RegisterEvent(2, 7, &HandlerB, &d));
    EXPECT_EQ(manager.GetNumberOfClasses(), 1);
    EXPECT_EQ(manager.GetNumberOfHandlers(7), 3);

    CountedEvent staticEvent(1, 7, 100, true, &live);
    for (int v = 0; v < 20; ++v)
      ASSERT_TRUE(manager.PostEvent(new CountedEvent(1, 7, v, false, &live)));
    ASSERT_TRUE(manager.SendEvent(&staticEvent));
    // Id 1 has two handlers, so 20 posted events and the static one make 21 * 2 = 42 calls. The
    // registration for id 2 adds none.
    ASSERT_TRUE(bktest::WaitFor([&] { return d.count.load() == 42; }));
    {
      TsaLockGuard g(d.lock);
      for (int v = 0; v < 20; ++v) {
        // Event v fills slots 2v and 2v + 1, so event 3 is found at 6 and 7. This holds only if
        // one event reaches all its handlers before the next is taken.
        EXPECT_EQ(d.seen[2 * v], std::make_pair(std::string("A"), v));  // registration order
        EXPECT_EQ(d.seen[2 * v + 1], std::make_pair(std::string("B"), v));
      }
      for (auto id : d.threads)
        EXPECT_NE(id, std::this_thread::get_id());
    }
    // A separate wait is needed because the last handler can return, and the count reach 42,
    // before the manager has freed that event.
    ASSERT_TRUE(bktest::WaitFor([&] { return live.load() == 1; }));  // only the static one lives
    EXPECT_EQ(staticEvent.GetValue(), 100);

    // The answer tells whether the class is known, not whether a handler was removed. Class 7
    // keeps its two HandlerB entries, so the repeated call succeeds, while class 99 below fails
    // and is logged.
    EXPECT_TRUE(manager.DeregisterEvent(1, 7, &HandlerA));
    EXPECT_TRUE(manager.DeregisterEvent(1, 7, &HandlerA));  // no match: still true
    EXPECT_EQ(manager.GetNumberOfHandlers(7), 2);
    FCLogger& log = FCLogger::Instance(0);
    log.Init();
    log.SetNonThreaded();
    CaptureBuffer::Get().Take();
    EXPECT_FALSE(manager.DeregisterEvent(1, 99, &HandlerA));
    EXPECT_NE(CaptureBuffer::Get().Take().find("FCEvent Manager: could not find event class"), std::string::npos);
    log.SetThreaded();

    // Events still queued when the manager goes are freed by it.
    for (int v = 0; v < 5; ++v)
      manager.SendEvent(new CountedEvent(3, 7, v, false, &live));
  }
  // A number above 0 would be a leaked event, a number below 0 one destroyed twice.
  EXPECT_EQ(live.load(), 0);
}
