// fuzz-link: ks_testsupport_ivp th_core ks_message basekit ptlib
// Datagrams through the trunk host's IVP receive path on loopback UDP: the
// receiver, the routing to calls and the processors' runs, with one call in
// clear and one encrypted whose peer sends what the fuzzer gives (encrypted
// for the encrypted call), and a stranger on another port.
//
// Input: byte 0 selects the sender (bits 0-1: the clear call's peer, the
// encrypted call's peer, a stranger, the peer as it is) and how far the
// clock moves before the datagram (bits 2-7, 100 ms each); the rest is the
// datagram. Frames of the two peers get the right call numbers.
#include <trunkhost/ivpCallTable.h>
#include <trunkhost/ivpEncryption.h>
#include <trunkhost/ivpFrame.h>
#include <trunkhost/ivpProcessor.h>
#include <trunkhost/ivpTransceiver.h>

#include <testsupport/ivpEngine.h>

#include <basekit/fcScheduler.h>
#include <basekit/fcTimer.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr uint16_t kClearPeerCall = 10;
constexpr uint16_t kEncryptedPeerCall = 20;

std::atomic<uint64_t> g_now{uint64_t(1) << 40};
uint64_t Clock()
{
  return g_now.load();
}

int Answer(ivp_processor*, void*, void*)
{
  return 0;
}

int Keys(ivp_processor*, void*, void* list)
{
  ivp_key_list_push(static_cast<ivp_key_list*>(list), kKey);
  return 0;
}

int TakeMedia(ivp_processor*, void*, void* frame)
{
  destroy_ivp_frame(static_cast<ivp_frame*>(frame), 600);
  return 0;
}

struct Setup {
  Setup()
  {
    FCClock::SetSource(&Clock);
    uint16_t port = 0;
    engine = ivpsupport::LoopbackSocket(&port);
    engineAddress = ivpsupport::Loopback(port);
    peer = ivpsupport::LoopbackSocket(&port);
    peerAddress = ivpsupport::Loopback(port);
    stranger = ivpsupport::LoopbackSocket(&port);
    receiver = ivp_receiver_create(engine);
    transmitter = ivp_transmitter_create(engine);
    ivp_processor_set_capability(0xFFFF);
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_INCOMING_CALL, {&Answer, nullptr});
    ivp_processor_set_callback(nullptr, IVP_CALLBACK_KEY_LIST, {&Keys, nullptr});
    peerKey = ivp_encryption_create();
    ivp_encryption_set_key(peerKey, kKey);
  }

  // The call with the peer's call number, made again when it has ended.
  ivp_processor* Call(uint16_t peerCall, bool encrypted)
  {
    ivp_processor* p = ivp_processor_find_by_remote(ivp_remote_key(peerAddress, peerCall));
    if (p != nullptr)
      return p;
    p = (new IVPProcessorAction(nullptr, 0))->GetProcessor();
    if (p == nullptr)
      return nullptr;
    p->remote_address = peerAddress;
    p->remote_callno = peerCall;
    p->state = IVP_STATE_UP;
    ivp_processor_set_callback(p, IVP_CALLBACK_MEDIA, {&TakeMedia, nullptr});
    if (encrypted)
      ivpmedia_enable_encryption(p, kKey);
    // the peer's first frame gives the call its key
    ivp_frame* f = new_ivp_frame(300);
    const uint8_t first[14] = {0x80,
                               uint8_t(peerCall),
                               uint8_t(p->callno >> 8),
                               uint8_t(p->callno),
                               0x80,
                               uint8_t(peerCall),
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               5,
                               0};
    std::memcpy(f->data, first, sizeof(first));
    f->length = 14;
    ivp_processor_dispatch_full_frame(ivp_remote_key(peerAddress, peerCall), f, peerAddress);
    return p;
  }

  void Drain(int fd)
  {
    uint8_t buffer[2048];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
    }
  }

  int engine, peer, stranger;
  sockaddr_in engineAddress, peerAddress;
  ivp_receiver* receiver;
  ivp_transmitter* transmitter;
  ivp_encryption_context* peerKey;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Setup* s = new Setup();
  if (size < 1 || size > 1 + size_t(IVP_MAX_DATAGRAM))
    return 0;
  const int sender = data[0] & 3;
  g_now += uint64_t(data[0] >> 2) * 100000u;
  ivp_processor* clear = s->Call(kClearPeerCall, false);
  ivp_processor* encrypted = s->Call(kEncryptedPeerCall, true);
  if (clear == nullptr || encrypted == nullptr)
    return 0;

  ivp_frame* frame = new_ivp_frame(300);
  std::memcpy(frame->data, data + 1, size - 1);
  frame->length = static_cast<int32_t>(size - 1);
  if (sender <= 1 && frame->length >= 2) {
    const ivp_processor* to = sender == 0 ? clear : encrypted;
    const uint16_t peerCall = sender == 0 ? kClearPeerCall : kEncryptedPeerCall;
    const bool full = (frame->data[0] & 0x80) != 0;
    frame->data[0] = uint8_t((frame->data[0] & 0x80) | (peerCall >> 8));
    frame->data[1] = uint8_t(peerCall);
    if (full && frame->length >= 4) {
      frame->data[2] = uint8_t((frame->data[2] & 0x80) | (to->callno >> 8));
      frame->data[3] = uint8_t(to->callno);
    }
    if (sender == 1) {
      ivp_frame* enc = new_ivp_frame(301);
      if (ivp_encrypt_frame(s->peerKey, frame, enc, full ? IVP_FULL_CLEAR_PREFIX : IVP_MINI_CLEAR_PREFIX) > 0) {
        destroy_ivp_frame(frame, 600);
        frame = enc;
      } else {
        destroy_ivp_frame(enc, 600);
      }
    }
  }
  const sockaddr_in to = s->engineAddress;
  ::sendto(sender == 2 ? s->stranger : s->peer, frame->data, size_t(frame->length), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  destroy_ivp_frame(frame, 600);

  ivp_receiver_read_socket(s->receiver);
  for (int i = 0; i < 4; ++i)
    FCScheduler::Instance().RunOnce();
  ivp_transmitter_run(s->transmitter);
  s->Drain(s->peer);
  s->Drain(s->stranger);
  return 0;
}
