/*
 * Encrypts and decrypts IVP frames with a per-call context that holds two ciphers under one key.
 * The IVP thread uses the engine cipher without a lock; media threads share the second cipher
 * under mediaLock, and it is keyed from the stored key when first needed. A key must be set before
 * frames can pass, and a failed attempt to set one leaves the context unkeyed. Pad bytes come from
 * a per-thread random block unless another source has been installed.
 */
#include <trunkhost/ivpEncryption.h>
#include <ptlib/tsamutex.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

struct ivp_encryption_context {
  framewire::FrameCipher engine;  // the IVP thread's
  TsaMutex mediaLock;
  framewire::FrameCipher media;  // mini frames sent by media threads; keyed on first use
  uint8_t key[IVP_KEY_BYTES] = {};
  bool keyed = false;
};

namespace {

// Random pad bytes, drawn from OpenSSL's generator in blocks per thread: one
// draw costs several microseconds, far more than a frame's encryption.
class RandomPad final : public framewire::PadSource {
 public:
  bool Fill(uint8_t* pad, size_t n) override
  {
    thread_local Block block;
    while (n > 0) {
      // A request may span two blocks: with 4090 bytes used and 20 wanted, 6 come from the old
      // block and 14 from a fresh one. Since used only moves forward within a block, no pad byte
      // is given out twice.
      if (block.used == sizeof(block.bytes)) {
        if (RAND_bytes(block.bytes, static_cast<int>(sizeof(block.bytes))) != 1)
          return false;
        block.used = 0;
      }
      const size_t take = std::min(n, sizeof(block.bytes) - block.used);
      std::memcpy(pad, block.bytes + block.used, take);
      block.used += take;
      pad += take;
      n -= take;
    }
    return true;
  }

 private:
  struct Block {
    uint8_t bytes[4096];
    // Starts as fully used, so a thread's first request fills the block before reading from it.
    size_t used = sizeof(bytes);
  };
};

RandomPad g_randomPad;
std::atomic<framewire::PadSource*> g_padSource{nullptr};

framewire::PadSource& Pad()
{
  framewire::PadSource* source = g_padSource.load(std::memory_order_acquire);
  return source != nullptr ? *source : g_randomPad;
}

// A full frame is read as clear when bytes 4-5 repeat bytes 0-1; an
// encrypted one that happens to do so gets a fresh pad (the odds of eight
// draws in a row doing so are 2^-128).
constexpr int kPadDraws = 8;

// Returns the new length, or -1 without a key, -5 when nothing follows the clear prefix, -10 when
// dst is too small and -100 when the cipher fails or no draw is usable. The last two set
// dst->length to 0; -1 and -5 leave dst as it was.
int Encrypt(framewire::FrameCipher& cipher, const ivp_frame* src, ivp_frame* dst, int prefix)
{
  if (!cipher.IsKeyed())
    return -1;
  if (prefix < 0 || src->length <= prefix)
    return -5;
  const size_t total = framewire::EncryptedFrameSize(static_cast<size_t>(src->length), static_cast<size_t>(prefix));
  if (total > static_cast<size_t>(dst->capacity)) {
    dst->length = 0;
    return -10;
  }
  for (int draw = 0; draw < kPadDraws; ++draw) {
    size_t outSize = 0;
    if (!cipher.EncryptFrame(src->data, static_cast<size_t>(src->length), static_cast<size_t>(prefix), dst->data,
                             static_cast<size_t>(dst->capacity), outSize, Pad()) ||
        outSize != total) {
      dst->length = 0;
      return -100;
    }
    // Only full frames carry the repeated-bytes mark, so with other prefixes the first draw is
    // accepted.
    if (prefix != IVP_FULL_CLEAR_PREFIX || dst->data[4] != dst->data[0] || dst->data[5] != dst->data[1]) {
      dst->length = static_cast<int32_t>(total);
      return dst->length;
    }
  }
  dst->length = 0;
  return -100;
}

}  // namespace

int ivp_key_from_text(const char* text, uint8_t* out, int capacity)
{
  // Bad arguments give -1, apart from the codes for bad text; success gives the number of bytes
  // written.
  if (text == nullptr || out == nullptr || capacity < 1)
    return -1;
  size_t count = 0;
  switch (framewire::HexKeyToBytes(text, out, static_cast<size_t>(capacity), count)) {
    case framewire::HexKeyResult::ok:
      return static_cast<int>(count);
    case framewire::HexKeyResult::emptyOrOdd:
      return -5;
    case framewire::HexKeyResult::tooLong:
      return -10;
    case framewire::HexKeyResult::badDigit:
      break;
  }
  return -100;
}

ivp_encryption_context* ivp_encryption_create()
{
  return new (std::nothrow) ivp_encryption_context();
}

void ivp_encryption_free(ivp_encryption_context* context)
{
  if (context == nullptr)
    return;
  // OPENSSL_cleanse is not optimised away, as a plain memset just before the delete could be.
  OPENSSL_cleanse(context->key, sizeof(context->key));
  delete context;  // the ciphers free (and cleanse) their key schedules
}

int ivp_encryption_set_key(ivp_encryption_context* context, const char* text)
{
  if (context == nullptr || text == nullptr)
    return -1;
  // Both ciphers are cleared before the new text is looked at, so a bad key does not leave the old
  // one working.
  context->keyed = false;
  context->engine.Clear();
  {
    TsaLockGuard lock(context->mediaLock);
    context->media.Clear();
  }
  // One byte larger than a key, so that a text one byte too long converts and is then refused by
  // its count instead of passing as cut off. Wrong length and bad digits both end as -10.
  uint8_t bytes[IVP_KEY_BYTES + 1];
  const int count = ivp_key_from_text(text, bytes, static_cast<int>(sizeof(bytes)));
  int result = 0;
  if (count != IVP_KEY_BYTES)
    result = -10;
  else if (!context->engine.SetKey(bytes))
    result = -5;
  if (result == 0) {
    std::memcpy(context->key, bytes, IVP_KEY_BYTES);
    context->keyed = true;
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return result;
}

int ivp_encrypt_frame(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix)
{
  if (context == nullptr || src == nullptr || dst == nullptr)
    return -1;
  return Encrypt(context->engine, src, dst, prefix);
}

int ivp_encrypt_frame_media(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix)
{
  if (context == nullptr || src == nullptr || dst == nullptr || !context->keyed)
    return -1;
  TsaLockGuard lock(context->mediaLock);
  // Checked under the lock, so two media threads cannot key the cipher at once. After a key change
  // the cleared cipher picks up the new key here.
  if (!context->media.IsKeyed() && !context->media.SetKey(context->key))
    return -1;
  return Encrypt(context->media, src, dst, prefix);
}

// Uses the engine cipher without a lock and so belongs on the IVP thread.
int ivp_decrypt_frame(ivp_encryption_context* context, const ivp_frame* src, ivp_frame* dst, int prefix)
{
  if (context == nullptr || src == nullptr || dst == nullptr || !context->engine.IsKeyed())
    return -1;
  if (prefix < 0 || src->length <= prefix)
    return -5;
  size_t outSize = 0;
  if (!context->engine.DecryptFrame(src->data, static_cast<size_t>(src->length), static_cast<size_t>(prefix), dst->data,
                                    static_cast<size_t>(dst->capacity), outSize)) {
    dst->length = 0;
    return -100;
  }
  // The decrypted frame must at least hold the header that its prefix implies, or a parser would
  // read header fields beyond the data. Other prefixes set no minimum.
  const size_t header = prefix == IVP_FULL_CLEAR_PREFIX ? size_t(IVP_FULL_HEADER_SIZE)
      : prefix == IVP_MINI_CLEAR_PREFIX                 ? size_t(IVP_MINI_HEADER_SIZE)
                                                        : 0;
  if (outSize < header) {
    dst->length = 0;
    return -100;
  }
  dst->length = static_cast<int32_t>(outSize);
  return dst->length;
}

// Only the pointer is kept, so the source must outlive its use; null brings back the built-in
// random pad.
void ivp_encryption_set_pad_source(framewire::PadSource* source)
{
  g_padSource.store(source, std::memory_order_release);
}
