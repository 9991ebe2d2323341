// The body reader against scripted input: a body is prepared only when it
// came whole (its length, its last chunk and trailer, the end of its
// compressed stream, every gzip member), and each of its limits stops the
// read before it takes more than the limit allows, counted in the bytes it
// received.
#include <soapenv/soapBodyReader.h>

#include <testsupport/soapPeers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Framing = SoapBodyReader::Framing;
using Result = SoapBodyReader::Result;

// What a context receives: head, then endless repeated without end (none
// when empty), at most piece bytes a receive; given counts what was handed
// out. The input ends after cap bytes, as a peer that closes.
struct Source {
  std::string head;
  std::string endless;
  size_t piece = 1024;
  size_t cap = size_t(16) << 20;
  size_t given = 0;
};

size_t Give(struct soap* ctx, char* buffer, size_t size)
{
  Source& source = *static_cast<Source*>(ctx->user);
  size = std::min({size, source.piece, source.cap - source.given});
  size_t n = 0;
  while (n < size) {
    if (source.given < source.head.size()) {
      const size_t part = std::min(size - n, source.head.size() - source.given);
      std::memcpy(buffer + n, source.head.data() + source.given, part);
      n += part;
      source.given += part;
    } else if (!source.endless.empty()) {
      const size_t at = (source.given - source.head.size()) % source.endless.size();
      const size_t part = std::min(size - n, source.endless.size() - at);
      std::memcpy(buffer + n, source.endless.data() + at, part);
      n += part;
      source.given += part;
    } else {
      break;
    }
  }
  return n;
}

Framing Framed(Framing::Kind kind, int coding = SOAP_ZLIB_NONE, uint64_t length = 0)
{
  Framing framing;
  framing.kind = kind;
  framing.coding = coding;
  framing.length = length;
  return framing;
}

class SoapBodyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ctx = soap_new();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { soap_free(ctx); }

  // Reads one body from source with the given budget.
  SoapBodyReader::Outcome Read(Source& source, const Framing& framing, uint64_t budget = kBudget)
  {
    ctx->user = &source;
    return reader.Read(ctx, Give, "", framing, budget, SoapXmlLimits{});
  }

  // The prepared body, as the runtime is served it.
  std::string Served()
  {
    std::string out;
    char buffer[4096];
    bool pastEnd = false;
    for (size_t n = 0; (n = reader.Serve(ctx, nullptr, buffer, sizeof buffer, pastEnd)) > 0;)
      out.append(buffer, n);
    return out;
  }

  static constexpr uint64_t kBudget = 1u << 20;
  struct soap* ctx = nullptr;
  SoapBodyReader reader;
};

const std::string kWhole = "<e><n>whole</n></e>";

std::string Hex(size_t size)
{
  char text[32];
  std::snprintf(text, sizeof text, "%zx", size);
  return text;
}

// A body is prepared when it came whole, and only then: the input ending
// (a peer that closes or falls silent) before its length, its last chunk,
// its chunk's line end or its trailer's end leaves it cut short; chunk
// lines and compressed data that are not whole do not decode.
TEST_F(SoapBodyReaderTest, ABodyIsPreparedOnlyWhenItCameWhole)
{
  const std::string gzipped = testsupport::Compressed(kWhole, true);
  const std::string deflated = testsupport::Compressed(kWhole, false);
  const std::string halves =
      testsupport::Compressed(kWhole.substr(0, 7), true) + testsupport::Compressed(kWhole.substr(7), true);
  const std::string chunks = Hex(kWhole.size()) + "\r\n" + kWhole + "\r\n";
  const struct {
    const char* what;
    Framing framing;
    std::string input;
    Result result;
  } cases[] = {
      {"its length", Framed(Framing::Kind::Length, SOAP_ZLIB_NONE, kWhole.size()), kWhole, Result::Ready},
      {"short of its length", Framed(Framing::Kind::Length, SOAP_ZLIB_NONE, kWhole.size() + 1), kWhole,
       Result::CutShort},
      {"chunks", Framed(Framing::Kind::Chunks), chunks + "0\r\n\r\n", Result::Ready},
      {"chunks with bare line feeds and extensions", Framed(Framing::Kind::Chunks),
       Hex(kWhole.size()) + " ;a=b\n" + kWhole + "\n0;c\nX-Trailer: t\n\n", Result::Ready},
      {"a chunk short of its size", Framed(Framing::Kind::Chunks), Hex(kWhole.size() + 100) + "\r\n" + kWhole,
       Result::CutShort},
      {"a chunk without its line end", Framed(Framing::Kind::Chunks), Hex(kWhole.size()) + "\r\n" + kWhole,
       Result::CutShort},
      {"chunks without the last", Framed(Framing::Kind::Chunks), chunks, Result::CutShort},
      {"the last chunk without its trailer's end", Framed(Framing::Kind::Chunks), chunks + "0\r\nX-T: t\r\n",
       Result::CutShort},
      {"a chunk longer than its size", Framed(Framing::Kind::Chunks),
       Hex(kWhole.size() - 1) + "\r\n" + kWhole + "\r\n0\r\n\r\n", Result::NotDecoded},
      {"a chunk-size line 0x...", Framed(Framing::Kind::Chunks), "0x" + chunks + "0\r\n\r\n", Result::NotDecoded},
      {"a chunk-size line with junk", Framed(Framing::Kind::Chunks),
       Hex(kWhole.size()) + " junk\r\n" + kWhole + "\r\n0\r\n\r\n", Result::NotDecoded},
      {"a chunk-size line of 1,101 zeros", Framed(Framing::Kind::Chunks), std::string(1101, '0') + chunks + "0\r\n\r\n",
       Result::NotDecoded},
      {"a chunk-size line of 1,022 bytes and its line end", Framed(Framing::Kind::Chunks),
       std::string(1022 - Hex(kWhole.size()).size(), '0') + chunks + "0\r\n\r\n", Result::Ready},
      {"a chunk-size line of 1,023 bytes and its line end", Framed(Framing::Kind::Chunks),
       std::string(1023 - Hex(kWhole.size()).size(), '0') + chunks + "0\r\n\r\n", Result::NotDecoded},
      {"gzip", Framed(Framing::Kind::Length, SOAP_ZLIB_GZIP, gzipped.size()), gzipped, Result::Ready},
      {"two gzip members", Framed(Framing::Kind::Length, SOAP_ZLIB_GZIP, halves.size()), halves, Result::Ready},
      {"gzip without its check and length", Framed(Framing::Kind::Length, SOAP_ZLIB_GZIP, gzipped.size() - 8), gzipped,
       Result::NotDecoded},
      {"gzip and a byte after it", Framed(Framing::Kind::Length, SOAP_ZLIB_GZIP, gzipped.size() + 1), gzipped + "x",
       Result::NotDecoded},
      {"gzip in chunks", Framed(Framing::Kind::Chunks, SOAP_ZLIB_GZIP),
       Hex(gzipped.size()) + "\r\n" + gzipped + "\r\n0\r\n\r\n", Result::Ready},
      {"gzip without a length", Framed(Framing::Kind::UntilEnd, SOAP_ZLIB_GZIP), gzipped, Result::Ready},
      {"gzip without a length, cut short", Framed(Framing::Kind::UntilEnd, SOAP_ZLIB_GZIP),
       gzipped.substr(0, gzipped.size() - 1), Result::NotDecoded},
      {"deflate", Framed(Framing::Kind::Length, SOAP_ZLIB_DEFLATE, deflated.size()), deflated, Result::Ready},
      {"deflate and a byte after it", Framed(Framing::Kind::Length, SOAP_ZLIB_DEFLATE, deflated.size() + 1),
       deflated + "x", Result::NotDecoded},
      {"deflate as two streams", Framed(Framing::Kind::Length, SOAP_ZLIB_DEFLATE, 2 * deflated.size()),
       deflated + deflated, Result::NotDecoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.input, "", 7};  // a few bytes a receive, so every split is met
    const SoapBodyReader::Outcome outcome = Read(source, c.framing);
    EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result));
    if (c.result == Result::Ready) {
      EXPECT_TRUE(outcome.verdict.Taken());
      EXPECT_EQ(Served(), kWhole);
    }
    reader.Reset();
  }
}

// Each of the reader's limits stops the read when it is passed, before the
// reader takes more: a chunk larger than the budget is refused by its size
// line, chunks and a body without a length by the budget, a chunk-size line
// by its 1 KiB and the trailer by its 8 KiB, and compressed data by what it
// inflates to. Counted in what the reader received before it refused, from
// an input that would go on for 16 MiB.
TEST_F(SoapBodyReaderTest, EachLimitStopsTheReadBeforeItTakesMore)
{
  // Zeros that inflate about a thousandfold: some 32 KiB of each.
  const std::string zeros(size_t(32) << 20, '\0');
  const std::string bomb = testsupport::Compressed(zeros, true);
  const std::string deflateBomb = testsupport::Compressed(zeros, false);
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const struct {
    const char* what;
    Framing framing;
    std::string head;
    std::string endless;
    Result result;
    size_t most;  // bytes received at most
  } cases[] = {
      {"a length over the budget", Framed(Framing::Kind::Length, SOAP_ZLIB_NONE, kBudget + 1), "", "x",
       Result::TooLarge, 0},
      {"a chunk over the budget", Framed(Framing::Kind::Chunks), Hex(kBudget + 1) + "\r\n", "x", Result::TooLarge,
       1024},
      {"chunks past the budget", Framed(Framing::Kind::Chunks), "", chunk, Result::TooLarge,
       kBudget + 2 * chunk.size()},
      {"a body without a length past the budget", Framed(Framing::Kind::UntilEnd), "", " ", Result::TooLarge,
       kBudget + 1024},
      {"a chunk-size line without an end", Framed(Framing::Kind::Chunks), "", "0", Result::NotDecoded, 2048},
      {"a chunk extension without an end", Framed(Framing::Kind::Chunks), "5;", "e", Result::NotDecoded, 2048},
      {"trailer lines without an end", Framed(Framing::Kind::Chunks), "0\r\n", "X-Trailer: t\r\n", Result::NotDecoded,
       8192 + 2048},
      {"gzip inflating past the budget", Framed(Framing::Kind::Length, SOAP_ZLIB_GZIP, bomb.size()), bomb, "",
       Result::TooLarge, 8192},
      {"gzip in chunks inflating past the budget", Framed(Framing::Kind::Chunks, SOAP_ZLIB_GZIP),
       Hex(bomb.size()) + "\r\n" + bomb, "", Result::TooLarge, 8192},
      {"deflate without a length inflating past the budget", Framed(Framing::Kind::UntilEnd, SOAP_ZLIB_DEFLATE),
       deflateBomb, "", Result::TooLarge, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Source source{c.head, c.endless};
    while (!c.endless.empty() && source.endless.size() < 4096)
      source.endless += c.endless;  // the same bytes, handed out in fewer copies
    const SoapBodyReader::Outcome outcome = Read(source, c.framing);
    EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result));
    EXPECT_LE(source.given, c.most) << "received before the refusal";
    EXPECT_EQ(reader.BodySize(), 0u);
    reader.Reset();
  }
}

}  // namespace
