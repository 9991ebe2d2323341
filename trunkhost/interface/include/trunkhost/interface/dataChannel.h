// A data channel: owns the packetizer and passes received messages and
// link events up to its connection. The base has no link of its own: its
// Send queues nothing and its settings are refused.
#pragma once

#include <trunkhost/interface/packetizer.h>

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <memory>

namespace trunkhost {

class CDataConnection;

class CDataChannel : public PObject {
  PCLASSINFO(CDataChannel, PObject);

 public:
  explicit CDataChannel(CDataConnection* connection) : m_pConnection(connection) {}
  ~CDataChannel() override;

  virtual std::unique_ptr<CPacketizer> NewPacketizer();
  virtual bool Initialize();
  /// Takes the channel apart; the channel can be deleted on any thread
  /// afterwards.
  virtual void Destroy();
  virtual bool Open(const PString& remoteCallNumber, const PString& userName);
  virtual void Close();
  virtual void SetNetworkTimeout(unsigned seconds);
  virtual void SetKeepAliveTime(unsigned seconds);
  /// Bytes queued, 0 when nothing can be queued, -1 when refused.
  virtual int Send(const uint8_t* data, int size);

  virtual void OnConnected();
  virtual void OnDisconnected();
  /// The link was never set up and the channel gave up trying.
  virtual void OnSetupFailed();
  virtual void OnReset();
  /// One received message; the bytes are valid during the call.
  virtual void OnReceive(const uint8_t* data, int size);

  CPacketizer* GetPacketizer() const { return m_pPacketizer.get(); }
  CDataConnection* GetConnection() const { return m_pConnection; }

 protected:
  std::unique_ptr<CPacketizer> m_pPacketizer;
  CDataConnection* m_pConnection;  // not owned
  PString m_remoteCallNumber;
  PString m_userName;
};

}  // namespace trunkhost
