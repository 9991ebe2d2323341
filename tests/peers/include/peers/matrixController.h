// A fake of the matrix controller at the far end of the panel's data
// channel: it records every record the panel sends and sends the records a
// test gives it, first the greeting (by default the panel-type request)
// once the link is up. Records are raw bytes, one per information field.
#pragma once

#include <peers/peerEndpoint.h>
#include <ptlib/tsamutex.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace peers {

using Record = std::vector<BYTE>;

class MatrixController : public PeerEndpoint {
 public:
  explicit MatrixController(const HdlcLinkSettings& settings = HdlcLinkSettings());

  // ---- records
  /// A record of the given kind: the 32-bit kind, then the bytes.
  static Record KindRecord(uint32_t kind, std::initializer_list<BYTE> after);
  /// A panel message (kind 1): two bytes not read, the type, then the bytes
  /// from byte 7 on.
  static Record PanelMessage(BYTE type, std::initializer_list<BYTE> from7 = {});

  /// Records sent once the link comes up.
  void SetGreeting(std::vector<Record> records);
  bool Send(const Record& record);

  std::vector<Record> Received();
  size_t ReceivedCount();
  bool WaitForReceived(size_t count, int ms = 10000);
  void ClearReceived();

 protected:
  void OnPeerReceive(CDataConnection& connection, const BYTE* bytes, int length) override;
  void OnLinkUp(CDataConnection& connection) override;

 private:
  TsaMutex m_mutex;
  std::vector<Record> m_greeting TSA_GUARDED_BY(m_mutex);
  std::vector<Record> m_received TSA_GUARDED_BY(m_mutex);
};

}  // namespace peers
