// The packetizer and the HDLC data channel of one IVP call. The packetizer
// writes each frame the link sends as the payload of one data frame of the
// call; received payloads go straight from the call to the channel's
// processor, which the channel attaches to the call when it is initialised
// and detaches on every path that ends the channel.
//
// Threads: the IVP thread, except Send (any thread, under the connection's
// lock).
#pragma once

#include <trunkhost/hdlc/hdlcChannel.h>

#include <trunkhost/interface/packetizer.h>

#include <atomic>

class IVPConnection;

namespace trunkhost {

class IvpDataConnection;

class CIvpPacketizer : public CPacketizer {
 public:
  explicit CIvpPacketizer(IVPConnection* connection);
  ~CIvpPacketizer() override;

  bool Open(const PString& remoteCallNumber, const PString& userName) override;
  void Close() override;
  void SetReadTimeout(const PTimeInterval& timeout) override;
  void SetWriteTimeout(const PTimeInterval& timeout) override;
  /// Received bytes come through the processor: 0.
  int Recv(uint8_t* buffer, int size) override;
  /// The bytes written into one data frame, or -1.
  int Send(const uint8_t* data, int size) override;

  IVPConnection* GetIVPConnection() const { return m_pIvpConnection; }
  /// Forgets the call (released): every later Send fails.
  void Detach() { m_pIvpConnection = nullptr; }

 private:
  IVPConnection* m_pIvpConnection;  // not owned
};

class IvpDataChannel : public CHdlcChannel {
  PCLASSINFO(IvpDataChannel, CHdlcChannel);

 public:
  IvpDataChannel(IvpDataConnection* connection, IVPConnection* call,
                 const HdlcLinkParameters& parameters = HdlcLinkParameters());
  ~IvpDataChannel() override;

  std::unique_ptr<CPacketizer> NewPacketizer() override;
  /// As the HDLC channel, then attaches the processor to the call.
  bool Initialize() override;
  /// Detaches the processor from the call, then as the HDLC channel.
  void Destroy() override;

  IVPConnection* GetIVPConnection() const { return m_pIvpConnection; }

 private:
  void DetachFromCall();

  IVPConnection* m_pIvpConnection;  // not owned; null once detached
};

}  // namespace trunkhost
