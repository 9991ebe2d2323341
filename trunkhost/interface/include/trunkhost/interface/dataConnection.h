// A data connection: one per call, kept by the data endpoint under the
// call's 16-bit token. It owns the channel, forwards sends, settings, open
// and close to it, and reports the link's state to the endpoint.
//
// Threads: Send (and the endpoint's other requests) run on any thread under
// the connection's write lock, taken by the endpoint's look-up; everything
// else runs on the thread that drives the link.
#pragma once

#include <trunkhost/interface/dataChannel.h>

#include <ptlib/pstring.h>
#include <ptlib/safecoll.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace trunkhost {

class CDataEndPoint;

class CDataConnection : public PSafeObject {
  PCLASSINFO(CDataConnection, PSafeObject);

 public:
  /// The kind of a contact or contact-group change a request asks for.
  enum ModifType { MODIF_ADD = 0, MODIF_DELETE = 1, MODIF_MODIFY = 2 };

  CDataConnection(CDataEndPoint* endPoint, uint16_t token) : m_pEndPoint(endPoint), m_token(token) {}
  ~CDataConnection() override;

  virtual std::unique_ptr<CDataChannel> NewChannel();
  virtual bool CreateChannel();
  /// Takes the channel apart and deletes it.
  virtual void Destroy();
  virtual bool Open(const PString& remoteCallNumber, const PString& userName);
  virtual void Close();
  /// A received message; the server protocol dispatches here.
  virtual void OnReceive(const uint8_t* data, int size);
  /// Bytes queued; 0 without a channel, -1 when the channel refuses.
  virtual int Send(const uint8_t* data, int size);
  virtual void SetNetworkTimeout(unsigned seconds);
  virtual void SetKeepAliveTime(unsigned seconds);

  // ---- server-protocol requests: empty here; the server-protocol
  // connection builds and sends them (any thread, under the write lock).
  virtual void DialExtension(const PString&) {}
  virtual void OnSetFieldUpdate(uint32_t, int, int, const PString&) {}
  virtual void OnSetPTT(int) {}
  virtual void OnSelectPartition(uint32_t) {}
  virtual void OnSelectRole(uint32_t) {}
  virtual void OnRequestConfList() {}
  virtual void OnSetConfUpdate(uint64_t, uint32_t) {}
  virtual void OnGetContactGroups() {}
  virtual void OnGetContacts() {}
  virtual void OnFindContacts(const PString&) {}
  virtual void OnivpModifyContactGroups(uint32_t, const PString&, ModifType) {}
  virtual void OnModifyContact(const PString&, ModifType) {}
  virtual void OnModifyContact(uint32_t, uint32_t, ModifType) {}
  virtual void OnSetStatus(int, int, int, int) {}
  virtual void OnSetClientMaster(uint32_t, const PString&) {}
  virtual void OnSendInvite(int, const PString&, uint64_t, uint64_t) {}
  virtual void OnSendChatMsg(uint64_t, const PString&, const PString&, uint64_t) {}
  virtual void OnGetPreferences() {}
  virtual void OnModifyPassword(const PString&, const PString&) {}
  virtual void OnSetICMode(int) {}
  virtual void OnGetAltCredentials() {}
  virtual void OnGetChannelContacts() {}

  // ---- the panel's dial, volume and reset requests: no server protocol
  // here carries them, so every connection leaves them empty.
  virtual void SetStartDial() {}
  virtual void SetStopDial() {}
  virtual void Dial(int) {}
  virtual void RequestVolume(int) {}
  virtual void SetVolumeChanged(int, int) {}
  virtual void SetPanelReset(int) {}

  virtual void OnReset();
  virtual void OnConnected();
  virtual void OnDisconnected();
  virtual void OnSetupFailed();

  uint16_t GetToken() const { return m_token; }
  CDataEndPoint* GetEndPoint() const { return m_pEndPoint; }
  CDataChannel* GetChannel() const { return m_pChannel.get(); }
  bool IsConnected() const { return m_bConnected.load(); }

 protected:
  CDataEndPoint* m_pEndPoint;  // not owned
  std::unique_ptr<CDataChannel> m_pChannel;
  uint16_t m_token;
  std::atomic<bool> m_bConnected{false};
};

}  // namespace trunkhost
