// A data channel whose link is HDLC: it makes the packetizer, the framer and
// the processor, starts them on Open and releases the two engines (scheduler
// actions that the scheduler deletes) on Destroy. The engines are cut loose
// from the channel and the packetizer before they are released, so nothing
// awaiting deletion reaches either.
//
// Threads: the scheduler's thread, except Send (any thread, under the
// connection's lock), which only queues on the framer.
#pragma once

#include <trunkhost/hdlc/hdlcFramer.h>
#include <trunkhost/hdlc/hdlcLinkParameters.h>
#include <trunkhost/hdlc/hdlcProcessor.h>

#include <trunkhost/interface/dataChannel.h>

namespace trunkhost {

class CHdlcChannel : public CDataChannel {
  PCLASSINFO(CHdlcChannel, CDataChannel);

 public:
  CHdlcChannel(CDataConnection* connection, const HdlcLinkParameters& parameters = HdlcLinkParameters())
      : CDataChannel(connection), m_parameters(parameters)
  {}
  ~CHdlcChannel() override;

  bool Initialize() override;
  void Destroy() override;
  bool Open(const PString& remoteCallNumber, const PString& userName) override;
  void Close() override;
  void SetNetworkTimeout(unsigned seconds) override;
  void SetKeepAliveTime(unsigned seconds) override;
  int Send(const uint8_t* data, int size) override;
  void OnReset() override {}

  virtual CHdlcProcessor* CreateProcessor(CPacketizer* packetizer, CHdlcFramer* framer);
  virtual CHdlcFramer* CreateFramer(CPacketizer* packetizer, CDataChannel* channel);

  CHdlcProcessor* GetProcessor() const { return m_pProcessor; }
  CHdlcFramer* GetFramer() const { return m_pFramer; }
  const HdlcLinkParameters& GetParameters() const { return m_parameters; }

 protected:
  const HdlcLinkParameters m_parameters;
  CHdlcProcessor* m_pProcessor = nullptr;  // released with Destroy, deleted by the scheduler
  CHdlcFramer* m_pFramer = nullptr;  // likewise
};

}  // namespace trunkhost
