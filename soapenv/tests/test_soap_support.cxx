// What both SOAP libraries share: which names a peer may use, the DIME
// options that carry a name, fault statuses, endpoints, contexts that never
// fall back to standard input and output, tokens, time-outs and the accept
// back-off.
#include <soapenv/soapFiles.h>
#include <soapenv/soapSupport.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Context {
  Context() : ctx(soap_new()) {}
  ~Context()
  {
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
  }
  struct soap* ctx;
};

}  // namespace

TEST(SoapFileNames, OnlyBareNamesAreSafe)
{
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"data1234", true},   {"image.jpg", true}, {"current.mvb", true}, {nullptr, false},       {"", false},
      {"../x", false},      {"..", false},       {"a..b", false},       {"/etc/passwd", false}, {"dir/file", false},
      {"dir\\file", false}, {"c:file", false},   {"C:\\x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SoapFileNameIsSafe(c.name), c.safe) << (c.name != nullptr ? c.name : "(null)");
}

TEST(SoapFileNames, LastPathComponent)
{
  struct Case {
    const char* path;
    const char* last;
  } cases[] = {{"a/b/c", "c"},     {"a\\b", "b"}, {"a/b\\c", "c"}, {"a\\b/c", "c"},
               {"plain", "plain"}, {"dir/", ""},  {nullptr, ""}};
  for (const Case& c : cases)
    EXPECT_EQ(SoapLastPathComponent(c.path), c.last);
}

TEST(SoapDimeOptions, NameRoundTripsAndLengthsBeyondTheFieldAreRefused)
{
  Context c;
  std::string name;
  const char* made = SoapDimeNameOption(c.ctx, "current.mvb");
  ASSERT_TRUE(SoapDimeOptionName(made, 4 + std::strlen("current.mvb"), name));
  EXPECT_EQ(name, "current.mvb");

  struct Case {
    const char* what;
    std::string bytes;  // the whole field, nothing after it
    bool ok;
    const char* name;
  } cases[] = {
      {"exact", std::string("\0\0\0\3abc", 7), true, "abc"},
      {"shorter than the field", std::string("\0\0\0\2abc", 7), true, "ab"},
      {"one beyond the field", std::string("\0\0\0\4abc", 7), false, ""},
      {"far beyond",
       std::string("\0\0\xff\xff"
                   "abc",
                   7),
       false, ""},
      {"name holding a terminator", std::string("\0\0\0\3a\0c", 7), false, ""},
      {"empty value", std::string("\0\0\0\0", 4), false, ""},
      {"other type", std::string("\0\1\0\3abc", 7), false, ""},
      {"header only", std::string("\0\0", 2), false, ""},
      {"one byte", std::string("\0", 1), false, ""},
      {"three bytes", std::string("\0\0\1", 3), false, ""},
  };
  for (const Case& k : cases) {
    // Exactly the field's bytes: a read past them is an overrun.
    std::unique_ptr<char[]> buffer(new char[k.bytes.size()]);
    std::memcpy(buffer.get(), k.bytes.data(), k.bytes.size());
    EXPECT_EQ(SoapDimeOptionName(buffer.get(), k.bytes.size(), name), k.ok) << k.what;
    EXPECT_EQ(name, k.name) << k.what;
  }
  EXPECT_FALSE(SoapDimeOptionName(nullptr, 8, name));
}

TEST(SoapDimeOptions, ReceivedSizeEndsAtTheTerminatorAfterTheField)
{
  struct Case {
    std::string field;  // as received; the runtime adds the terminator
    size_t size;
  } cases[] = {
      {std::string("\0\0\0\3abc", 7), 7},
      {std::string("\0\0\0\x20"
                   "abc",
                   7),
       7},
      {std::string("\0\0\0\0", 4), 4},
  };
  for (const Case& k : cases) {
    std::unique_ptr<char[]> buffer(new char[k.field.size() + 1]());
    std::memcpy(buffer.get(), k.field.data(), k.field.size());
    EXPECT_EQ(SoapReceivedDimeOptionsSize(buffer.get()), k.size);
  }
  EXPECT_EQ(SoapReceivedDimeOptionsSize(nullptr), 0u);
}

TEST(SoapFaults, StatusComesFromTheFaultStringAndNeverReadsAsSuccess)
{
  struct Case {
    const char* text;
    int status;
  } cases[] = {{"-1", -1},
               {"-5", -5},
               {"3", 3},
               {" -3 and more", -3},
               {nullptr, -1234},
               {"Access denied", -1234},
               {"0", -1234},
               {"99999999999", -1234},
               {"-99999999999", -1234}};
  for (const Case& k : cases) {
    Context c;
    soap_receiver_fault(c.ctx, k.text, nullptr);
    EXPECT_EQ(SoapFaultStatus(c.ctx, -1234), k.status) << (k.text != nullptr ? k.text : "(null)");
  }
  for (int result : {SOAP_CLI_FAULT, SOAP_SVR_FAULT, SOAP_FAULT})
    EXPECT_TRUE(SoapIsReceivedFault(result));
  for (int result : {SOAP_OK, SOAP_EOF, SOAP_TCP_ERROR, SOAP_SSL_ERROR})
    EXPECT_FALSE(SoapIsReceivedFault(result));
  // The service's own word: a fault, or an HTTP client error without one.
  // Any other status (a gateway's 5xx, a redirect, a 2xx without an
  // envelope) is not.
  for (int result : {SOAP_CLI_FAULT, SOAP_SVR_FAULT, SOAP_FAULT, 400, 403, 404, 499})
    EXPECT_TRUE(SoapPeerAnswered(result)) << result;
  for (int result : {SOAP_OK, SOAP_EOF, SOAP_TCP_ERROR, SOAP_SSL_ERROR, SOAP_SYNTAX_ERROR, SOAP_NO_TAG, SOAP_STOP, 100,
                     200, 204, 301, 307, 399, 500, 502, 503, 504, 599})
    EXPECT_FALSE(SoapPeerAnswered(result)) << result;
  for (int result : {100, 200, 301, 403, 503, 599})
    EXPECT_TRUE(SoapIsHttpStatus(result)) << result;
  for (int result : {SOAP_OK, SOAP_EOF, SOAP_FAULT, SOAP_STOP, 99, 600})
    EXPECT_FALSE(SoapIsHttpStatus(result)) << result;
}

TEST(SoapEndpoints, CopyRefusesWhatDoesNotFitAndPartsAreFound)
{
  char buffer[8];
  EXPECT_TRUE(SoapCopyText(buffer, sizeof buffer, "1234567"));
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_FALSE(SoapCopyText(buffer, sizeof buffer, "12345678"));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(SoapCopyText(buffer, sizeof buffer, nullptr));

  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"https://127.0.0.1:8443/qorp", true, "https", "127.0.0.1"},
      {"HTTP://Host.Example/", true, "http", "Host.Example"},
      {"https://user:pw@server:1", true, "https", "server"},
      {"https://[::1]:8443/", true, "https", "::1"},
      {"https://[::1", false, "https", ""},
      {"server:8009", false, "", ""},
      {"http://:80/", false, "http", ""},
  };
  for (const Case& k : cases) {
    std::string scheme, host;
    EXPECT_EQ(SoapEndpointParts(k.url, scheme, host), k.ok) << k.url;
    EXPECT_EQ(scheme, k.scheme) << k.url;
    EXPECT_EQ(host, k.host) << k.url;
  }
}

// An endpoint is judged as the runtime reads it for a call, with a scheme or
// without (the panel's "host:port"); user information is not taken for the
// host, and the check leaves none behind on the context.
TEST(SoapEndpoints, AnEndpointWithoutAHostOrWithABlankIsRefused)
{
  Context context;
  struct Case {
    const char* endpoint;
    const char* refusal;
  } cases[] = {
      {"http://127.0.0.1:8009", ""},
      {"127.0.0.1:23050", ""},
      {"trunkhost.example:23050/path", ""},
      {"[::1]:23050", ""},
      {"https://[::1]:8443/qorp", ""},
      {"https://user:pw@server:1/", ""},
      {nullptr, "names no host"},
      {"", "names no host"},
      {":23050", "names no host"},
      {"   :23050", "names no host"},
      {"\t:23050", "names no host"},
      {"http://:23050/", "names no host"},
      {"http://   :23050", "names no host"},
      {"https://", "names no host"},
      {"https:///x:443", "names no host"},
      {"https://user@:443", "names no host"},
      {"/x", "names no host"},
      {"127.0.0.1:1 :23050", "holds a blank or a control character"},
      {"127.0.0.1:23050 ", "holds a blank or a control character"},
      {"host\n:23050", "holds a blank or a control character"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SoapEndpointRefusal(context.ctx, c.endpoint), c.refusal) << (c.endpoint != nullptr ? c.endpoint : "null");
  EXPECT_EQ(context.ctx->userid, nullptr);
  EXPECT_STREQ(context.ctx->host, "");
}

namespace {

// One request through the runtime's own connect, send and receive, as a
// generated call makes it; the runtime's result.
int RuntimeCall(struct soap* ctx, const char* endpoint)
{
  static const char kBody[] = "<request>access-secret</request>";
  soap_begin(ctx);
  if (soap_begin_count(ctx) != SOAP_OK || soap_send(ctx, kBody) != SOAP_OK || soap_end_count(ctx) != SOAP_OK)
    return ctx->error;
  if (soap_connect(ctx, endpoint, "") != SOAP_OK || soap_send(ctx, kBody) != SOAP_OK || soap_end_send(ctx) != SOAP_OK)
    return soap_closesock(ctx);
  if (soap_begin_recv(ctx) != SOAP_OK || soap_end_recv(ctx) != SOAP_OK)
    return soap_closesock(ctx);
  return soap_closesock(ctx);
}

}  // namespace

// Without a connection the runtime writes a call's request to the process's
// standard output and reads its answer from standard input (a context as it
// comes shows it). A prepared context uses neither, whichever way a call
// comes to have no connection: an endpoint without a host, a host of blanks
// (the runtime reads what precedes a blank as an endpoint of its own), an
// endpoint it tries after a refused connection, or a kept-alive context
// whose last connection has ended. The runtime's result is the end-of-file
// one, which the clients answer as -1.
TEST(SoapContexts, APreparedContextNeverUsesStandardInputOrOutput)
{
  testsupport::ScriptedHttpPeer peer;
  peer.Script({{testsupport::ScriptedHttpPeer::Kind::Answer,
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n"}});
  const std::string port = std::to_string(peer.Port());
  const std::string refused = "http://127.0.0.1:1";  // nothing listens there
  struct Case {
    const char* what;
    bool prepared;
    bool keepAliveFirst;  // a kept-alive call to the peer first
    std::string endpoint;
  } cases[] = {
      {"a context as it comes", false, false, ":" + port},
      {"no host", true, false, ":" + port},
      {"empty", true, false, ""},
      {"a host of blanks", true, false, "   :" + port},
      {"after a refused connection", true, false, refused + " :" + port},
      {"kept alive", true, true, ":" + port},
  };
  const std::string typed = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context context;
    if (c.prepared)
      SoapPrepareContext(context.ctx);
    if (c.keepAliveFirst) {
      soap_set_omode(context.ctx, SOAP_IO_KEEPALIVE);
      soap_set_imode(context.ctx, SOAP_IO_KEEPALIVE);
      RuntimeCall(context.ctx, ("http://127.0.0.1:" + port).c_str());  // the answer's body is empty
      ASSERT_EQ(peer.Connections(), 1);
    }
    std::string written, unread;
    int result = SOAP_OK;
    {
      testsupport::StandardStreamsAsPipes streams(typed);
      ASSERT_TRUE(streams.Ok());
      result = RuntimeCall(context.ctx, c.endpoint.c_str());
      written = streams.Written();
      unread = streams.Unread();
    }
    if (!c.prepared) {
      EXPECT_NE(written.find("access-secret"), std::string::npos) << written;
      EXPECT_EQ(unread, "");
      continue;
    }
    EXPECT_EQ(written, "");
    EXPECT_EQ(unread, typed);
    EXPECT_EQ(result, SOAP_EOF);
  }
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(SoapTokens, EqualOnlyWhenIdentical)
{
  struct Case {
    const char* given;
    bool equal;
  } cases[] = {{"placeHolder_Vacant", true},
               {"placeHolder_Vacanx", false},
               {"placeHolder_Vacant ", false},
               {"placeHolder", false},
               {"", false},
               {nullptr, false}};
  for (const Case& k : cases)
    EXPECT_EQ(SoapTokenEquals("placeHolder_Vacant", k.given), k.equal) << (k.given ? k.given : "(null)");
  EXPECT_TRUE(SoapTokenEquals("", nullptr));
  EXPECT_TRUE(SoapTokenEquals("", ""));
}

TEST(SoapTimeouts, WholeSecondsStaySecondsElseMicroseconds)
{
  EXPECT_EQ(SoapTimeout(0), 0);
  EXPECT_EQ(SoapTimeout(-5), 0);
  EXPECT_EQ(SoapTimeout(1000), 1);
  EXPECT_EQ(SoapTimeout(10000), 10);
  EXPECT_EQ(SoapTimeout(250), -250000);
  EXPECT_EQ(SoapTimeout(1500), -1500000);
  EXPECT_EQ(SoapTimeout(INT_MAX), INT_MAX / 1000);
}

TEST(SoapAcceptBackoff, PausesDoubleUpToTheLongestAndAStopEndsThem)
{
  SoapAcceptBackoff backoff(10, 70);
  std::atomic<int> stop{1};  // a stopping server does not wait
  int seen[6];
  for (int& s : seen) {
    s = backoff.NextPauseMs();
    backoff.Pause(stop);
  }
  EXPECT_EQ(seen[0], 10);
  EXPECT_EQ(seen[1], 20);
  EXPECT_EQ(seen[2], 40);
  EXPECT_EQ(seen[3], 70);
  EXPECT_EQ(seen[5], 70);
  backoff.Reset();
  EXPECT_EQ(backoff.NextPauseMs(), 10);
}
