// What a data connection sends its frames through and hears back from: a
// packetizer for the bytes, and link events and received messages reported
// to the connection. This base has the plumbing and do-nothing defaults;
// the HDLC channel runs a link over the packetizer.
#pragma once

#include <interface/packetizer.h>

#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <memory>

class CDataConnection;

class CDataChannel : public PObject {
  PCLASSINFO(CDataChannel, PObject);

 public:
  explicit CDataChannel(CDataConnection* connection = nullptr);
  ~CDataChannel() override;

  virtual CPacketizer* CreatePacketizer();
  /// Makes the packetizer; true when there is one.
  virtual bool Create();
  virtual void Destroy();
  /// The packetizer's Open with the two texts that identify the call.
  virtual bool Open(const PString& first, const PString& second);
  virtual void Close();
  virtual void SetNetworkTimeout(int readPeriods);
  /// Sends one message: the length, or -1 when refused. This base sends
  /// nothing and answers 0.
  virtual int Send(const BYTE* bytes, int length);
  virtual void OnConnected();
  virtual void OnDisconnected();
  virtual void OnReset();
  virtual void OnReceive(const BYTE* bytes, int length);

  CPacketizer* GetPacketizer() const { return m_packetizer.get(); }
  CDataConnection* GetConnection() const { return m_connection; }

 protected:
  std::unique_ptr<CPacketizer> m_packetizer;
  CDataConnection* m_connection;  // not owned
  PString m_first;
  PString m_second;
};
