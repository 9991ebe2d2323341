// fuzz-link: nubra ZLIB::ZLIB
// The text reader in front of the SOAP runtime against the runtime itself.
// The input's first byte picks how a request carries its envelope (a
// declared length, chunks, gzip, deflate, a MIME message with its root
// first or one whose start names its second part, DIME, or no length at
// all), the rest is the envelope. The request
// is served by the interface-control service as a client's would be, and
// what each operation that takes texts gets is compared with the reader's
// own reading of the same envelope: an operation runs only on an envelope
// the reader took, and each text it gets is one the reader decoded (the
// content of one of its elements, as the runtime hands an element's
// content to a text). The reader's writing of a taken envelope holds only
// characters an XML text carries, and no reference but XML's own four
// escapes. An operation run on a MIME message whose root is not its first
// part is a difference too. Any difference aborts, naming it.
#include "../nubra/src/nubraService.h"
#include "fuzzSoapInput.h"

#include <soapenv/soapXmlText.h>

#include <basekit/fcUtf8.h>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Keeps every text the operations that take texts got.
class RecordingServer : public CNubraS {
 public:
  std::vector<std::string> texts;
  bool ran = false;

  int GetVersion(char* accessToken, ns__nubra_versionresponse_t* response) override
  {
    Took({accessToken});
    response->versionName = AnswerString("2_7_1_1_win32");
    return 0;
  }
  int CreateConnection(char* accessToken, char* loginName, char* loginPassword, char* loginServerAddress, int,
                       char* mediaServerAddress, int, char* optInfo,
                       ns__nubra_createconnectionresponse_t* response) override
  {
    Took({accessToken, loginName, loginPassword, loginServerAddress, mediaServerAddress, optInfo});
    response->conId = 1;
    return 0;
  }
  int CreateConnectionNoAuth(char* accessToken, char* userName, uint32_t, char* mediaServerAddress, int, char* optInfo,
                             ns__nubra_createconnectionresponse_t* response) override
  {
    Took({accessToken, userName, mediaServerAddress, optInfo});
    response->conId = 1;
    return 0;
  }
  int UpdateChannel(char* accessToken, int, int, int, int, int, int, int, char* optInfo,
                    ns__nubra_updatechannelresponse_t*) override
  {
    Took({accessToken, optInfo});
    return 0;
  }
  int SetConfiguration(char* accessToken, char* masterDisplayName, uint32_t, unsigned short, unsigned short,
                       unsigned short, unsigned short, unsigned short, unsigned short, int, unsigned short,
                       unsigned short, unsigned short, unsigned short, int, int, int, int* result) override
  {
    Took({accessToken, masterDisplayName});
    *result = 0;
    return 0;
  }
  int SetGlobalConfiguration(char* accessToken, char* configStr, int* result) override
  {
    Took({accessToken, configStr});
    *result = 0;
    return 0;
  }
  int GetGlobalConfiguration(char* accessToken, char* key, char** value) override
  {
    Took({accessToken, key});
    *value = AnswerString("");
    return 0;
  }
  int Command(char* accessToken, int, char* param, int* result) override
  {
    Took({accessToken, param});
    *result = 0;
    return 0;
  }

 private:
  void Took(std::initializer_list<const char*> got)
  {
    ran = true;
    for (const char* text : got)
      if (text != nullptr)
        texts.emplace_back(text);
  }
};

[[noreturn]] void Differs(const std::string& what, const std::string& envelope, const std::string& written)
{
  std::fprintf(stderr, "text reader and runtime differ: %s\nenvelope (%zu bytes): %s\nwritten: %s\n", what.c_str(),
               envelope.size(), envelope.c_str(), written.c_str());
  std::abort();
}

std::string Unescaped(std::string_view text)
{
  std::string out;
  for (size_t at = 0; at < text.size();) {
    static constexpr std::pair<std::string_view, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    bool escaped = false;
    for (const auto& [escape, c] : kEscapes) {
      if (text.substr(at, escape.size()) == escape) {
        out += c;
        at += escape.size();
        escaped = true;
        break;
      }
    }
    if (!escaped)
      out += text[at++];
  }
  return out;
}

// The content of each element of an envelope the reader wrote, as the
// runtime hands it to a text: the characters it names, its child elements'
// tags written as they stand.
std::set<std::string> ElementContents(const std::string& written)
{
  std::set<std::string> contents;
  std::vector<size_t> open;  // where each open element's content begins
  for (size_t at = written.find('<'); at != std::string::npos; at = written.find('<', at)) {
    const size_t close = written.find('>', at);
    if (close == std::string::npos)
      break;
    if (written[at + 1] == '/') {
      if (!open.empty()) {
        contents.insert(Unescaped(std::string_view(written).substr(open.back(), at - open.back())));
        open.pop_back();
      }
    } else if (written[close - 1] == '/') {
      contents.insert("");
    } else {
      open.push_back(close + 1);
    }
    at = close + 1;
  }
  return contents;
}

// What the reader wrote holds only characters an XML text carries, and
// '&' only in the escapes it writes.
void CheckWritten(const std::string& envelope, const std::string& written)
{
  if (!FCIsUtf8(written))
    Differs("the envelope written is not UTF-8", envelope, written);
  for (size_t at = 0; at < written.size(); ++at) {
    const auto c = static_cast<unsigned char>(written[at]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      Differs("the envelope written holds a control character", envelope, written);
    if (c == 0xEF && written.compare(at, 2, "\xEF\xBF") == 0 && at + 2 < written.size() &&
        static_cast<unsigned char>(written[at + 2]) >= 0xBE)
      Differs("the envelope written holds U+FFFE or U+FFFF", envelope, written);
    if (c == '&') {
      const std::string_view rest = std::string_view(written).substr(at);
      if (rest.substr(0, 5) != "&amp;" && rest.substr(0, 4) != "&lt;" && rest.substr(0, 4) != "&gt;" &&
          rest.substr(0, 6) != "&quot;")
        Differs("the envelope written holds a reference of its own", envelope, written);
    }
  }
  if (written.find("<!") != std::string::npos || written.find("<?") != std::string::npos)
    Differs("the envelope written holds a declaration, comment or instruction", envelope, written);
}

std::string Compressed(const std::string& body, bool gzip)
{
  z_stream stream{};
  // The smallest window and state: inputs are short, and each costs less.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, gzip ? 9 + 16 : 9, 1, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string();
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Chunks(const std::string& body)
{
  const size_t half = body.size() / 2;
  std::string out;
  for (const std::string& piece : {body.substr(0, half), body.substr(half)}) {
    if (piece.empty())
      continue;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string DimeRecord(const std::string& envelope)
{
  static const std::string kType = "http://schemas.xmlsoap.org/soap/envelope/";
  std::string record = {char(0x08 | 0x04 | 0x02), char(0x20), 0, 0, 0, 0, 0, char(kType.size())};
  for (int shift = 24; shift >= 0; shift -= 8)
    record += char((envelope.size() >> shift) & 0xFF);
  const auto padded = [](std::string bytes) { return bytes.append((4 - bytes.size() % 4) % 4, '\0'); };
  return record + padded(kType) + padded(envelope);
}

// A getversion request, the first part of a MIME message whose root is its
// second.
constexpr const char* kHarmless =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:nubra\">"
    "<SOAP-ENV:Body><ns:nubra-getversion><accessToken>placeHolder_Vacant</accessToken></ns:nubra-getversion>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Whether the framing byte picks a MIME message whose start names its
// second part, which the reader refuses whatever that part holds.
bool RootSecond(uint8_t framing)
{
  return framing % 7 == 4 && framing >= 0x80;
}

// The whole request carrying the envelope in the framing chosen.
std::string Request(uint8_t framing, const std::string& envelope)
{
  std::string header = "POST / HTTP/1.1\r\nHost: fuzz\r\nSOAPAction: \"\"\r\nConnection: close\r\n";
  std::string body;
  switch (framing % 7) {
    case 0:
      header += "Content-Type: text/xml\r\n";
      body = envelope;
      break;
    case 1:
      header += "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n";
      return header + "\r\n" + Chunks(envelope);
    case 2:
      header += "Content-Type: text/xml\r\nContent-Encoding: gzip\r\n";
      body = Compressed(envelope, true);
      break;
    case 3:
      header += "Content-Type: text/xml\r\nContent-Encoding: deflate\r\n";
      body = Compressed(envelope, false);
      break;
    case 4:
      if (framing >= 0x80) {
        // The envelope in the second part, which start names as the root;
        // a harmless request in the first.
        header += "Content-Type: multipart/related; boundary=\"MIMEb\"; type=\"text/xml\"; start=\"<b>\"\r\n";
        body = "--MIMEb\r\nContent-Type: text/xml\r\nContent-ID: <a>\r\n\r\n" + std::string(kHarmless) +
            "\r\n--MIMEb\r\nContent-Type: text/xml\r\nContent-ID: <b>\r\n\r\n" + envelope + "\r\n--MIMEb--\r\n";
        break;
      }
      header += "Content-Type: multipart/related; boundary=\"MIMEb\"; type=\"text/xml\"; start=\"<root>\"\r\n";
      body = "--MIMEb\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" + envelope +
          "\r\n--MIMEb\r\nContent-Type: text/plain\r\nContent-ID: <a>\r\n\r\n&foo;\xFF\r\n--MIMEb--\r\n";
      break;
    case 5:
      header += "Content-Type: application/dime\r\n";
      body = DimeRecord(envelope);
      break;
    default:
      header += "Content-Type: text/xml\r\n";
      return header + "\r\n" + envelope;  // no length: up to the envelope's end
  }
  return header + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request sent without a length ends with its envelope's end tag: what
// follows belongs to a next request, which this connection never serves.
// The envelope the operation got is the shortest start of the bytes that
// the reader reads whole; the verdict on all of them where there is none.
SoapXmlVerdict JudgedToItsEnd(const std::string& envelope, const SoapXmlLimits& limits, std::string& written,
                              const SoapXmlVerdict& verdict)
{
  for (size_t at = envelope.find('>'); at != std::string::npos; at = envelope.find('>', at + 1)) {
    std::string start = envelope.substr(0, at + 1);
    const SoapXmlVerdict judged = SoapPrepareXmlText(start, limits);
    if (judged.whole) {
      written = start;
      return judged;
    }
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1)
    return 0;
  static RecordingServer* server = new RecordingServer;
  static struct soap* ctx = soap_new();
  ctx->frecv = Receive;  // the service's whole-body reads wrap it
  NubraService::Prepare(*server, ctx);
  ctx->fsend = Discard;
  const std::string envelope(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string request = Request(data[0], envelope);
  server->texts.clear();
  server->ran = false;
  g_input = Input{reinterpret_cast<const uint8_t*>(request.data()), request.size(), 0};
  SoapXmlLimits limits;
  if (ctx->maxlevel > 0)
    limits.maxLevel = ctx->maxlevel;
  NubraService::ServeConnection(ctx);
  SoapReinitialise(ctx);

  std::string written = envelope;
  SoapXmlVerdict verdict = SoapPrepareXmlText(written, limits);
  if (verdict.Taken())
    CheckWritten(envelope, written);
  if (!server->ran)
    return 0;
  if (RootSecond(data[0]))
    Differs("an operation ran on a MIME message whose root is not its first part", envelope, written);
  if (!verdict.Taken() && data[0] % 7 == 6) {
    verdict = JudgedToItsEnd(envelope, limits, written, verdict);
    if (verdict.Taken())
      CheckWritten(envelope, written);
  }
  if (!verdict.Taken())
    Differs("an operation ran on an envelope the reader refused (" + verdict.Fault() + ")", envelope, written);
  const std::set<std::string> contents = ElementContents(written);
  for (const std::string& text : server->texts)
    if (contents.count(text) == 0)
      Differs("an operation got a text the reader did not decode: '" + text + "'", envelope, written);
  return 0;
}
