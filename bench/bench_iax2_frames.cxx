// bench-link: ks_iax2 ks_message basekit ptlib
// Frames per second, single core: build + encrypt, and decrypt + parse, of a
// 20 ms audio mini frame with two redundancy blocks (160 bytes of G.722 per
// frame) and of a panel-data text frame (200 bytes), beside the bare
// baseline: the same AES-128-CBC bytes through one reused, keyed OpenSSL
// context. allocs_per_frame counts the heap allocations of one frame (the
// frame object itself is one).
#include "allocationCounter.h"

#include <iax2/iax2Cipher.h>
#include <iax2/iax2Encryption.h>
#include <iax2/iax2Frame.h>
#include <iax2/iax2MiniFrame.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

// Stands in for a live call so that frames can be built without a network or an endpoint. The
// frame constructors take a pointer to it, so it must outlive the frames built from it.
class BenchProcessor : public XambIAX2FrameProcessor {
 public:
  BenchProcessor()
  {
    remote.SetSourceCallNumber(12);
    remote.SetDestCallNumber(34);
    remote.SetRemoteAddress(PIPSocket::Address(127, 0, 0, 1));
    remote.SetRemotePort(4569);
  }
  XambIAX2FrameEndpoint* GetFrameEndpoint() override { return nullptr; }
  XambIAX2Remote GetRemoteInfo() const override { return remote; }
  PString GetCallToken() const override { return PString("bench"); }
  bool IsCallProcessor() const override { return true; }
  PTimeInterval GetCallStartTick() const override { return PTimeInterval(0); }
  // Audio and video draw on one BYTE counter, which wraps from 255 to 0.
  BYTE NextAudioFrameCounter() override { return counter++; }
  BYTE NextVideoFrameCounter() override { return counter++; }
  XambIAX2Remote remote;
  BYTE counter = 0;
};

EncryptionInfo& Key()
{
  // Built on the first call and then shared, so the hex string is parsed once per process rather
  // than once per frame. The object is never deleted.
  static EncryptionInfo* info = [] {
    auto* i = new EncryptionInfo();
    i->SetKeyFromHexString(PString("2b7e151628aed2a6abf7158809cf4f3c"));
    return i;
  }();
  return *info;
}

// The pattern is taken modulo 256: with seed 9, byte 18 is 243 and byte 19 is 0. PBYTEArray copies
// the buffer, so the local vector may go away on return.
PBYTEArray Payload(PINDEX n, BYTE seed)
{
  std::vector<BYTE> bytes(static_cast<size_t>(n));
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = BYTE(seed + i * 13);
  return PBYTEArray(bytes.data(), n);
}

struct AudioSource {
  AudioSource()
  {
    for (int i = 0; i < 4; ++i)
      store.push_back(Payload(160, BYTE(i)));
    // Pointers are taken only once store is full, because a push_back that reallocates would leave
    // earlier ones dangling. For the same reason store must not grow later, and a copied
    // AudioSource would still point into the original's store.
    for (auto& a : store)
      history.push_back(&a);
  }
  std::unique_ptr<XambIAX2MiniFrame> Build(BenchProcessor& p, WORD ts)
  {
    return std::make_unique<XambIAX2MiniFrame>(&p, media, true, ts, history.data(), stamps, 4);
  }
  PBYTEArray media = Payload(160, 9);
  std::vector<PBYTEArray> store;
  std::vector<const PBYTEArray*> history;
  WORD stamps[4] = {4, 3, 2, 1};
};

void AllocationsPerFrame(benchmark::State& state, size_t before)
{
  // Call this after the timing loop, when the iteration count is final. For example, 3000
  // allocations over 1000 iterations give 3.
  state.counters["allocs_per_frame"] = double(g_allocations.load() - before) / double(state.iterations());
}

std::vector<uint8_t> Wire(const XambIAX2Frame& f)
{
  return std::vector<uint8_t>(f.GetDataPointer(), f.GetDataPointer() + f.GetSize());
}

void BM_AudioMiniFrameBuildEncrypt(benchmark::State& state)
{
  BenchProcessor p;
  AudioSource source;
  WORD ts = 0;
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    // The timestamp is a WORD and wraps from 65535 to 0 on long runs. The frame is freed at the
    // end of each pass, so its release is timed too.
    std::unique_ptr<XambIAX2MiniFrame> f = source.Build(p, ts++);
    benchmark::DoNotOptimize(f->EncryptContents(&Key()));
  }
  AllocationsPerFrame(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioMiniFrameBuildEncrypt);

// The cipher text of the audio frame above, with only its IV reset per frame.
void BM_AudioFrameBareReusedCipher(benchmark::State& state)
{
  BenchProcessor p;
  AudioSource source;
  std::unique_ptr<XambIAX2MiniFrame> f = source.Build(p, 0);
  // The frame is built only for its size. The 2 bytes taken off are the part of the encrypted
  // frame that is left out of the cipher input.
  const size_t length = iax2wire::EncryptedFrameSize(size_t(f->GetSize()), 2) - 2;
  std::vector<uint8_t> plain(length, 0x5A), out(length + 16);
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, Key().GetKeyBytes(), iv);
  // With padding off, the update call emits whole blocks only and no final call is made, so length
  // has to be a multiple of 16.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    // Null cipher and key arguments keep the expanded key and reset just the IV, so key setup
    // stays out of the loop.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(length));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioFrameBareReusedCipher);

void BM_AudioMiniFrameDecryptParse(benchmark::State& state)
{
  BenchProcessor p;
  AudioSource source;
  std::unique_ptr<XambIAX2MiniFrame> sent = source.Build(p, 1);
  sent->EncryptContents(&Key());
  const std::vector<uint8_t> wire = Wire(*sent);
  // Taken after the key, the sent frame and the wire copy exist, so the count covers the receive
  // path alone.
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    // The cast gives the null pointer a type, which selects the constructor taking an endpoint.
    XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
    generic.SetNetworkPacket(wire.data(), PINDEX(wire.size()), PIPSocket::Address(127, 0, 0, 1), 4569);
    generic.ProcessNetworkPacket();
    std::unique_ptr<XambIAX2Frame> built(generic.DecryptAndBuildFrame(&Key()));
    // The cast is unchecked and relies on wire holding a mini frame, as built above.
    auto* mini = static_cast<XambIAX2MiniFrame*>(built.get());
    benchmark::DoNotOptimize(mini->GetRedundancyBlock(2));
    benchmark::DoNotOptimize(mini->GetMediaDataPointer());
  }
  AllocationsPerFrame(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioMiniFrameDecryptParse);

void BM_TextFrameBuildEncrypt(benchmark::State& state)
{
  BenchProcessor p;
  const PBYTEArray payload = Payload(200, 3);
  DWORD ts = 0;
  for (auto _ : state) {
    // This frame lives on the stack, unlike the audio one, so the frame object itself costs no
    // heap allocation.
    XambIAX2FullFrameData f(&p, payload, ++ts);
    benchmark::DoNotOptimize(f.EncryptContents(&Key()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextFrameBuildEncrypt);

void BM_TextFrameDecryptParse(benchmark::State& state)
{
  BenchProcessor p;
  XambIAX2FullFrameData sent(&p, Payload(200, 3), 77);
  sent.EncryptContents(&Key());
  const std::vector<uint8_t> wire = Wire(sent);
  for (auto _ : state) {
    XambIAX2Frame generic(static_cast<XambIAX2FrameEndpoint*>(nullptr));
    generic.SetNetworkPacket(wire.data(), PINDEX(wire.size()), PIPSocket::Address(127, 0, 0, 1), 4569);
    generic.ProcessNetworkPacket();
    std::unique_ptr<XambIAX2Frame> built(generic.DecryptAndBuildFrame(&Key()));
    // Declared after built, so it is destroyed first and the frame it was made from is still alive
    // throughout its use.
    XambIAX2FullFrameData data(static_cast<XambIAX2FullFrame*>(built.get()));
    benchmark::DoNotOptimize(data.GetMediaDataPointer());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextFrameDecryptParse);

}  // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
