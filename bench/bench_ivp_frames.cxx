// bench-link: th_core
// The trunk host's IVP frames, one thread's CPU time per frame: build and
// encrypt, then decrypt and parse, of a 20 ms G.722 mini frame (17 + 160
// bytes), a NEW and a 200-byte text frame. Beside each, the bare loop over the
// same bytes: one OpenSSL context keyed once, the IV reset, update and final
// per frame, both ways. Goal: the engine at most 1.5 times the bare loop.
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpWire.h>

#include <message/frameCipher.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const uint8_t kKeyBytes[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct Fixture {
  Fixture()
  {
    table = ivp_processor_table_create(IVP_CALL_TABLE_SIZE);
    ivp_processor_set_capability(0xFFFF);
    p = new_ivp_processor(0);
    p->remote_callno = 77;
    ivpmedia_enable_encryption(p, kKey);
  }
  ivp_processor_table* table;
  ivp_processor* p;
};

Fixture& F()
{
  static Fixture* f = new Fixture();
  return *f;
}

enum Kind { kMini = 0, kNew = 1, kText = 2 };

// The plain frame of a kind, as the engine builds it.
ivp_frame* Build(Kind kind, uint8_t counter)
{
  ivp_processor* p = F().p;
  if (kind == kMini) {
    ivp_frame* f = new_ivp_frame(121);
    std::memset(f->data + 7, counter, 170);
    f->length = f->media_length = 17 + 160;
    ivp_mini_frame_write_header(f, p->callno, counter, counter, true);
    return f;
  }
  if (kind == kNew) {
    ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_IAX, IVP_IAX_NEW);
    const uint16_t prov[3] = {1500, 20, 1};
    ivp_ie_write_u16(f, IVP_IE_VERSION, 2);
    ivp_ie_write_u32(f, IVP_IE_FORMAT, 32);
    ivp_ie_write_u32(f, IVP_IE_CAPABILITY, 0xFFFF);
    ivp_ie_write_u32(f, IVP_IE_USER_ID, 1234);
    ivp_ie_write_text(f, IVP_IE_USER_NAME, "channel-7");
    ivp_ie_write_text(f, IVP_IE_KEY, kKey);
    ivp_ie_write_text(f, IVP_IE_CALLING_NAME, "Studio A");
    ivp_ie_write_u8(f, IVP_IE_PROTECTION_LEVEL, 2);
    ivp_ie_write_sampling_rate(f, 16000);
    ivp_ie_write_provisioning(f, prov);
    return f;
  }
  ivp_frame* f = ivp_build_full_frame(p, IVP_TYPE_TEXT, IVP_TEXT_DATA);
  std::memset(f->data + f->length, counter, 200);
  f->length += 200;
  return f;
}

void Engine(benchmark::State& state)
{
  const Kind kind = static_cast<Kind>(state.range(0));
  const int prefix = kind == kMini ? IVP_MINI_CLEAR_PREFIX : IVP_FULL_CLEAR_PREFIX;
  ivp_encryption_context* context = F().p->encryption;
  uint8_t counter = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // the sending side: build, encrypt (the media path's context for mini frames)
    ivp_frame* plain = Build(kind, ++counter);
    ivp_frame* wire = new_ivp_frame(102);
    const int n = kind == kMini ? ivp_encrypt_frame_media(context, plain, wire, prefix)
                                : ivp_encrypt_frame(context, plain, wire, prefix);
    destroy_ivp_frame(plain, 502);
    // the receiving side: decrypt and parse
    ivp_frame* clear = new_ivp_frame(103);
    const int m = ivp_decrypt_frame(context, wire, clear, prefix);
    if (kind == kMini) {
      benchmark::DoNotOptimize((clear->data[3] & 0x0F) << 8 | clear->data[4]);
    } else {
      benchmark::DoNotOptimize(ivp_full_frame_source_repeated(clear));
      ivp_ies ies{};
      if (kind == kNew)
        ivp_ie_parse(clear, &ies);
      benchmark::DoNotOptimize(ies);
    }
    destroy_ivp_frame(wire, 504);
    destroy_ivp_frame(clear, 504);
    bytes += uint64_t(n + m);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// The same cipher bytes through one keyed context per direction: the IV
// reset, update and final per frame, nothing else.
void Bare(benchmark::State& state)
{
  const Kind kind = static_cast<Kind>(state.range(0));
  ivp_frame* sample = Build(kind, 1);
  const int prefix = kind == kMini ? IVP_MINI_CLEAR_PREFIX : IVP_FULL_CLEAR_PREFIX;
  const size_t len = framewire::EncryptedFrameSize(size_t(sample->length), size_t(prefix)) - size_t(prefix);
  destroy_ivp_frame(sample, 502);
  std::vector<uint8_t> plain(len, 0x42), cipher(len + 16), back(len + 16);
  const uint8_t iv[16] = {};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, aes, nullptr, kKeyBytes, iv);
  EVP_DecryptInit_ex(dec, aes, nullptr, kKeyBytes, iv);
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  uint64_t bytes = 0;
  for (auto _ : state) {
    int n = 0, f = 0;
    EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, iv, -1);
    EVP_CipherUpdate(enc, cipher.data(), &n, plain.data(), int(len));
    EVP_CipherFinal_ex(enc, cipher.data() + n, &f);
    EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, iv, -1);
    EVP_CipherUpdate(dec, back.data(), &n, cipher.data(), int(len));
    EVP_CipherFinal_ex(dec, back.data() + n, &f);
    benchmark::DoNotOptimize(back.data());
    bytes += 2 * (len + size_t(prefix));
  }
  state.SetBytesProcessed(int64_t(bytes));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(aes);
}

void Kinds(benchmark::internal::Benchmark* b)
{
  b->ArgName("mini0_new1_text2")->Arg(kMini)->Arg(kNew)->Arg(kText);
}

}  // namespace

BENCHMARK(Bare)->Apply(Kinds);
BENCHMARK(Engine)->Apply(Kinds);

BENCHMARK_MAIN();
