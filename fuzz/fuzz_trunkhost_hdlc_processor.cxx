// fuzz-link: th_hdlc th_interface ks_hdlcframe ks_message th_core basekit ptlib
// The trunk host's HDLC processor fed arbitrary payloads: the input is cut
// into payloads (the first byte sets their length) and fed to one link, whose
// state carries over from input to input, as a call's data frames would.
// Its answers go to a packetizer that discards them; delivered messages are
// only counted. The last payload comes in as a data frame of the engine.
#include <trunkhost/hdlc/hdlcChannel.h>
#include <trunkhost/interface/dataConnection.h>

#include <trunkhost/ivpFrame.h>

#include <basekit/fcLogger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

class DiscardingPacketizer : public trunkhost::CPacketizer {
 public:
  int Send(const uint8_t*, int size) override { return size; }
};

class Channel : public trunkhost::CHdlcChannel {
 public:
  using CHdlcChannel::CHdlcChannel;
  std::unique_ptr<trunkhost::CPacketizer> NewPacketizer() override { return std::make_unique<DiscardingPacketizer>(); }
};

class Connection : public trunkhost::CDataConnection {
 public:
  Connection() : CDataConnection(nullptr, 1) {}
  std::unique_ptr<trunkhost::CDataChannel> NewChannel() override { return std::make_unique<Channel>(this); }
  void OnReceive(const uint8_t* data, int size) override { delivered += size > 0 ? data[0] : 0; }
  unsigned delivered = 0;
};

trunkhost::CHdlcProcessor* Processor()
{
  static Connection* connection = [] {
    FCLogger::Instance().SetLevel(0);
    auto* c = new Connection;
    c->CreateChannel();
    c->GetChannel()->Initialize();
    c->Open("1", "fuzz");
    return c;
  }();
  return static_cast<trunkhost::CHdlcChannel*>(connection->GetChannel())->GetProcessor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  trunkhost::CHdlcProcessor* processor = Processor();
  if (size == 0) {
    processor->ProcessReceivedBytes(data, 0);
    return 0;
  }
  const size_t chunk = size_t(data[0] % 97) + 1;
  size_t at = 1;
  while (size - at > chunk) {
    // Each payload in a block of exactly its size.
    std::vector<uint8_t> payload(data + at, data + at + chunk);
    processor->ProcessReceivedBytes(payload.data(), payload.size());
    at += chunk;
  }
  ivp_frame frame{};
  std::vector<uint8_t> buffer(data + at - 1, data + size);
  frame.data = buffer.data();
  frame.capacity = int32_t(buffer.size());
  frame.length = int32_t(buffer.size());
  frame.data_offset = 1;
  processor->OnReceiveData(&frame);
  return 0;
}
