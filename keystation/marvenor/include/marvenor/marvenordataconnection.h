// The data connection of a call after a log-in to the matrix controller.
// Records travel as the information fields of the data link, one record per
// field, without an IVP data frame around them; numbers are big-endian.
//
// Received records begin with a 32-bit kind: 1 a panel message whose type
// is byte 6 (key indications, key texts, page changes, volume pot
// positions, resets, the panel-type request), 2 a user name and password
// (never read, never dumped to the log), 3 the network configuration of the
// call. Each kind and each panel message type is a row of a table (its
// least length, its handler; for kinds also the name logged and whether the
// record carries secrets); every record is read through the byte cursor, and
// one shorter than its row needs is logged and dropped. The callbacks of the
// data endpoint get no call token; the two dial callbacks get an empty text.
//
// The panel's key actions go out as 9-byte key and volume records and
// 15-byte panel records. Relative changes of the main volume are sent as
// steps from the main volume, which starts at 50, may be set by the panel
// core, and follows each relative change.
//
// Threads: OnReceive runs on the link's processor thread, the senders on the
// caller's thread under the endpoint's connection lock; the main volume is
// an atomic.
#pragma once

#include <iax2/data/iax2DataConnection.h>

#include <message/wireBytes.h>

#include <array>
#include <atomic>
#include <cstdint>

class Iax2DataEndpoint;

class CMarvenorDataConnection : public Iax2DataConnection {
  PCLASSINFO(CMarvenorDataConnection, Iax2DataConnection);

 public:
  static constexpr int DefaultMainVolume = 50;
  static constexpr PINDEX PanelRecordSize = 15;
  static constexpr PINDEX KeyRecordSize = 9;
  /// The panel type the panel-type reply names.
  static constexpr uint16_t PanelType = 4736;
  /// The most volume steps one relative change sends: enough to cross the
  /// whole range of a volume byte.
  static constexpr int MaxVolumeSteps = 86;

  CMarvenorDataConnection(Iax2DataEndpoint& endpoint, const PString& token, XambIAX2Connection& connection);
  ~CMarvenorDataConnection() override;

  void OnReceive(const BYTE* bytes, int length) override;

  void SetPanelReset(int reset) override;
  void SetStartDial() override;
  void SetStopDial() override;
  void Dial(int digit) override;
  void RequestVolume(int volume) override;
  /// line >= 0: one volume record with the volume; line -1: the main
  /// volume, as steps of +3 or -3 from the current main volume, which then
  /// becomes the volume given; any other line sends nothing.
  void SetVolumeChanged(int line, int volume) override;
  void SetFieldUpdate(int key, int region, int value, const PString& parameters) override;

  int GetMainVolume() const { return m_mainVolume.load(); }
  void SetMainVolume(int volume) { m_mainVolume.store(volume); }

 protected:
  // The panel message handlers read the fields from byte 7 on, in a record
  // already checked against its type's least length.
  void HandleMatriceReset();
  void HandlePanelTypeRequest();
  void HandleSetCurrentPage(WireReader& fields);
  void HandleIndicationData(WireReader& fields);
  void HandleTextData();
  void HandleMultiPotPos(WireReader& fields);
  void HandleTextDataUnicode(WireReader& fields);
  /// The network configuration from byte 4 on.
  void HandleNetworkConnectionType(WireReader& fields);

  /// Hands one record to the data link; a refusal is logged.
  bool SendRecord(const BYTE* record, PINDEX length);
  bool SendPanelRecord(BYTE type, BYTE byte7, BYTE byte8, BYTE byte14);
  /// A 9-byte record of the key form: type, key, pressed, value, four
  /// bytes 0, mode.
  bool SendKeyFormRecord(BYTE type, BYTE key, BYTE pressed, BYTE value, BYTE mode);
  bool SendKeyRecord(BYTE key, bool pressed, BYTE mode);
  bool SendVolumeRecord(BYTE value);

 private:
  struct RecordKind;
  struct PanelMessageType;
  static const RecordKind* FindKind(uint32_t kind);
  static const PanelMessageType* FindType(BYTE type);

  /// A kind-1 record: a reader over the whole record, past its kind.
  void OnPanelMessage(WireReader& record);

  std::atomic<int> m_mainVolume{DefaultMainVolume};
};
