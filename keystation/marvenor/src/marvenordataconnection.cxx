#include <marvenor/marvenordataconnection.h>

#include <iax2/data/iax2DataEndpoint.h>
#include <iax2/iax2Wire.h>
#include <interface/dataendpoint.h>
#include <message/wireBytes.h>

#include <basekit/fcLogger.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string>

namespace {

// Record kinds.
constexpr uint32_t kKindPanelMessage = 1;
constexpr uint32_t kKindUserNamePassword = 2;
constexpr uint32_t kKindNetworkConnectionType = 3;

// Panel message types (byte 6 of a kind-1 record).
constexpr BYTE kTypeMatriceReset = 99;
constexpr BYTE kTypePanelTypeRequest = 128;
constexpr BYTE kTypeSetCurrentPage = 134;
constexpr BYTE kTypeIndicationData = 135;
constexpr BYTE kTypeTextData = 140;
constexpr BYTE kTypeMultiPotPos = 152;
constexpr BYTE kTypeTextDataUnicode = 169;

// Records sent.
constexpr BYTE kPanelTypeReply = 0x90;
constexpr BYTE kPanelReset = 0x92;
constexpr BYTE kFieldUpdate = 0x93;
constexpr BYTE kKeyRecord = 0x93;
constexpr BYTE kVolumeRecord = 0x96;

constexpr size_t kKindSize = 4;
constexpr size_t kPanelHeaderSize = 7;  // kind, two bytes not read, type
constexpr size_t kPositionsRead = 3;  // the panel core reads index 2 of the positions
constexpr size_t kNetworkConfigurationSize = 12;
constexpr int kVolumeStep = 3;

}  // namespace

// A received record kind: the name its receipt is logged with (at `level`),
// whether it carries secrets (its bytes are never dumped), the least length
// of the record (kind included) and the handler, given a reader over the
// whole record past its kind; none for a kind only logged. A shorter record
// is dropped, logging `tooShort` (if any) at level 8.
struct CMarvenorDataConnection::RecordKind {
  uint32_t kind;
  const char* name;
  unsigned level;
  bool secret;
  size_t minimum;
  const char* tooShort;
  void (*handle)(CMarvenorDataConnection& connection, WireReader& record);
};

// A panel message type: the least length of the record (kind and type
// included), and for a type that counts its units, where the count byte
// sits and the bytes each unit adds to that length; then the handler, given
// a reader past the type byte.
struct CMarvenorDataConnection::PanelMessageType {
  BYTE type;
  size_t minimum;
  size_t countAt;  ///< 0: no count
  size_t unitSize;
  void (*handle)(CMarvenorDataConnection& connection, WireReader& fields);
};

const CMarvenorDataConnection::RecordKind* CMarvenorDataConnection::FindKind(uint32_t kind)
{
  using C = CMarvenorDataConnection;
  static const RecordKind kinds[] = {
      {kKindPanelMessage, "Dumb Panel Msg", 16, false, kKindSize, nullptr,
       [](C& c, WireReader& record) { c.OnPanelMessage(record); }},
      {kKindUserNamePassword, "USERNAME_PASSWORD", 8, true, kKindSize, nullptr, nullptr},
      {kKindNetworkConnectionType, "NWK_CONNECTION_TYPE", 8, false, kKindSize + kNetworkConfigurationSize,
       "[DCOM][MV] - i_size too short for structure",
       [](C& c, WireReader& record) { c.HandleNetworkConnectionType(record); }},
  };
  for (const RecordKind& row : kinds)
    if (row.kind == kind)
      return &row;
  return nullptr;
}

const CMarvenorDataConnection::PanelMessageType* CMarvenorDataConnection::FindType(BYTE type)
{
  using C = CMarvenorDataConnection;
  static const PanelMessageType types[] = {
      {kTypeMatriceReset, kPanelHeaderSize, 0, 0, [](C& c, WireReader&) { c.HandleMatriceReset(); }},
      {kTypePanelTypeRequest, kPanelHeaderSize, 0, 0, [](C& c, WireReader&) { c.HandlePanelTypeRequest(); }},
      {kTypeSetCurrentPage, 15, 0, 0, [](C& c, WireReader& fields) { c.HandleSetCurrentPage(fields); }},
      {kTypeIndicationData, 13, 0, 0, [](C& c, WireReader& fields) { c.HandleIndicationData(fields); }},
      {kTypeTextData, kPanelHeaderSize, 0, 0, [](C& c, WireReader&) { c.HandleTextData(); }},
      {kTypeMultiPotPos, 11, 0, 0, [](C& c, WireReader& fields) { c.HandleMultiPotPos(fields); }},
      // n characters of 2 bytes each after the count n in byte 14
      {kTypeTextDataUnicode, 15, 14, 2, [](C& c, WireReader& fields) { c.HandleTextDataUnicode(fields); }},
  };
  for (const PanelMessageType& row : types)
    if (row.type == type)
      return &row;
  return nullptr;
}

CMarvenorDataConnection::CMarvenorDataConnection(Iax2DataEndpoint& endpoint, const PString& token,
                                                 XambIAX2Connection& connection)
    : Iax2DataConnection(endpoint, token, connection)
{
  FCLOG(8, "[DCOM][MV] Instantiating new Marvenor data connection...");
  FCLOG(8, "CMarvenorDataConnection:: Created");
}

CMarvenorDataConnection::~CMarvenorDataConnection()
{
  FCLOG(4, "[DCOM][MV]Destruction complete");
}

// ------------------------------------------------------------ receiving

void CMarvenorDataConnection::OnReceive(const BYTE* bytes, int length)
{
  if (bytes == nullptr || length < 0)
    length = 0;
  WireReader record(bytes, size_t(length));
  uint32_t kind = 0;
  const bool hasKind = record.ReadU32(kind);
  const RecordKind* row = hasKind ? FindKind(kind) : nullptr;

  // A record that carries secrets is never dumped.
  if (FCLogger::Instance(0).CanLevelLog(32) && !(row != nullptr && row->secret)) {
    constexpr int kBytesPerLine = 16;
    for (int i = 0; i < length; i += kBytesPerLine) {
      const size_t n = size_t(std::min(kBytesPerLine, length - i));
      FCLOG(32, "BYTE " << i << " : " << iax2wire::HexDump(bytes + i, n, n));
    }
  }

  if (!hasKind) {
    FCLOG(2, "[DCOM][MV]OnReceive: record of " << length << " bytes has no kind, dropped");
    return;
  }
  if (row == nullptr) {
    FCLOG(8, "[DCOM][MV]OnReceive -> " << kind);
    return;
  }
  FCLOG(row->level, "[DCOM][MV]OnReceive -> " << row->name);
  if (record.size() < row->minimum) {
    if (row->tooShort != nullptr)
      FCLOG(8, row->tooShort);
    return;
  }
  if (row->handle != nullptr)
    row->handle(*this, record);
}

void CMarvenorDataConnection::OnPanelMessage(WireReader& record)
{
  BYTE type = 0;
  if (!record.Skip(2) || !record.ReadU8(type)) {
    FCLOG(2, "[DCOM][MV]OnReceive: panel message of " << record.size() << " bytes has no type, dropped");
    return;
  }
  const PanelMessageType* row = FindType(type);
  if (row == nullptr) {
    FCLOG(2, "[DCOM][MV]WARNING ----[ Unsupported message type:" << unsigned(type) << " ]----");
    return;
  }
  size_t minimum = row->minimum;
  if (row->countAt != 0) {
    // The count is read only where the record holds it; without it the
    // record is short of the fixed part already.
    WireReader at(record.data(), record.size());
    BYTE count = 0;
    if (at.Skip(row->countAt) && at.ReadU8(count))
      minimum += row->unitSize * count;
  }
  if (record.size() < minimum) {
    FCLOG(2,
          "[DCOM][MV]OnReceive: panel message of type " << unsigned(type) << " has " << record.size()
                                                        << " bytes, fewer than the " << minimum
                                                        << " it needs, dropped");
    return;
  }
  row->handle(*this, record);
}

// ------------------------------------------------------------ handlers

void CMarvenorDataConnection::HandleMatriceReset()
{
  FCLOG(4, "[DCOM][MV]HandleMatriceReset()");
  m_endpoint.OnMatriceReset();
}

void CMarvenorDataConnection::HandlePanelTypeRequest()
{
  m_endpoint.OnPanelTypeRequest();
  FCLOG(4, "[DCOM][MV]HandlePanelTypeRequest(): SetPanelType to = " << PanelType);
  // The panel type goes low byte first, unlike every other number.
  SendPanelRecord(kPanelTypeReply, BYTE(PanelType & 0xFF), BYTE(PanelType >> 8), 0);
}

void CMarvenorDataConnection::HandleSetCurrentPage(WireReader& fields)
{
  BYTE page = 0, region = 0;
  if (!fields.ReadU8(page) || !fields.Skip(6) || !fields.ReadU8(region))
    return;  // not reached: the type's least length holds both
  FCLOG(4, "[DCOM][MV]HandleSetCurrentPage, Region:" << unsigned(region) << ",Page:" << unsigned(page));
  if (page == 1)
    m_endpoint.OnDialStarted(PString());
  else
    m_endpoint.OnDialStopped(PString());
}

void CMarvenorDataConnection::HandleIndicationData(WireReader& fields)
{
  BYTE key = 0, page = 0, rate = 0, indication = 0, region = 0, value = 0;
  if (!fields.ReadU8(key) || !fields.ReadU8(page) || !fields.ReadU8(rate) || !fields.ReadU8(indication) ||
      !fields.ReadU8(region) || !fields.ReadU8(value))
    return;  // not reached: the type's least length holds them
  const BYTE rateId = BYTE(rate & 0x0F);
  FCLOG(16, "[DCOM][MV]HandleIndicationData()");
  FCLOG(4,
        "[DCOM][MV](): region:" << unsigned(region) << ", page:" << unsigned(page) << ", key:" << unsigned(key)
                                << ", rate_id:" << unsigned(rateId) << ", ind_data:" << unsigned(indication)
                                << ", value:" << unsigned(value));
  FCLOG(16, "FullKey:" << ((uint32_t(region) << 24) | (uint32_t(page) << 16) | key));
  m_endpoint.OnQntHandleIndicationData(key, page, region, rateId, indication, value);
}

void CMarvenorDataConnection::HandleTextData()
{
  FCLOG(2, "[DCOM][MV]ERROR: HandleTextData() -> deprecated in 2.5, use HandleTextDataUnicode instead");
}

void CMarvenorDataConnection::HandleMultiPotPos(WireReader& fields)
{
  BYTE first = 0, second = 0, third = 0, fourth = 0;
  if (!fields.ReadU8(first) || !fields.ReadU8(second) || !fields.ReadU8(third) || !fields.ReadU8(fourth))
    return;  // not reached: the type's least length holds them
  FCLOG(4, "[DCOM][MV]HandleMultiPotPos()");
  // The record has no count of its positions, and the panel core reads the
  // third: fewer than three give no positions at all.
  const std::span<const uint8_t> positions = fields.unread();
  m_endpoint.OnQntHandleMultiPotPos(first, second, third, fourth,
                                    positions.size() >= kPositionsRead ? positions.data() : nullptr);
}

void CMarvenorDataConnection::HandleTextDataUnicode(WireReader& fields)
{
  BYTE region = 0, key = 0, page = 0, offset = 0, length = 0;
  uint16_t flags = 0;
  if (!fields.ReadU8(region) || !fields.ReadU8(key) || !fields.ReadU8(page) || !fields.ReadU8(offset) ||
      !fields.ReadU16(flags) || !fields.Skip(1) || !fields.ReadU8(length))
    return;  // not reached: the type's least length holds them
  // Copied out in host order: the characters arrive as big-endian units at
  // an odd offset.
  std::array<char16_t, 255> text{};
  std::string narrow;
  bool ended = false;
  for (unsigned i = 0; i < length; ++i) {
    uint16_t unit = 0;
    if (!fields.ReadU16(unit))
      return;  // not reached: the least length counts every character
    text[i] = char16_t(unit);
    ended = ended || text[i] == 0;
    if (!ended)
      narrow += char(text[i] & 0xFF);
  }
  FCLOG(4,
        "[DCOM][MV]HandleTextDataUnicode, region:" << unsigned(region) << ", key:" << unsigned(key)
                                                   << ", page:" << unsigned(page) << ", offset:" << unsigned(offset)
                                                   << ", flags:" << flags << ", length:" << unsigned(length)
                                                   << ", txt:" << narrow);
  const int fullKey = int((unsigned(region) << 24) | (unsigned(page) << 16) | key);
  m_endpoint.OnQntHandleTextDataUnicode(fullKey, text.data(), length);
}

void CMarvenorDataConnection::HandleNetworkConnectionType(WireReader& fields)
{
  QntNetworkConfigurationData data;
  const bool read = fields.ReadU16(data.channel) && fields.ReadU16(data.min_jb) && fields.ReadU16(data.max_jb) &&
      fields.ReadU8(data.codec) && fields.ReadU8(data.fec_level) && fields.ReadU8(data.silencesuppr) &&
      fields.ReadU8(data.noisefilter) && fields.ReadU8(data.echocancel);
  if (!read)
    return;  // not reached: the kind's least length holds the structure
  data.reserved = 0;
  m_endpoint.OnQntHandleNetworkConfigurationData(&data);
}

// ------------------------------------------------------------ senders

bool CMarvenorDataConnection::SendRecord(const BYTE* record, PINDEX length)
{
  if (Send(record, int(length)) < 0) {
    FCLOG(2, "[DCOM][MV]Send(): record of " << length << " bytes refused by the data link, not sent");
    return false;
  }
  return true;
}

bool CMarvenorDataConnection::SendPanelRecord(BYTE type, BYTE byte7, BYTE byte8, BYTE byte14)
{
  std::array<BYTE, PanelRecordSize> record{};
  WireWriter writer(record.data(), record.size());
  const bool written = writer.WriteU32(kKindPanelMessage) && writer.WriteZeros(2) && writer.WriteU8(type) &&
      writer.WriteU8(byte7) && writer.WriteU8(byte8) && writer.WriteZeros(5) && writer.WriteU8(byte14);
  if (!written) {
    FCLOG(2, "[DCOM][MV]SendPanelRecord(): record does not fit " << PanelRecordSize << " bytes, not sent");
    return false;
  }
  return SendRecord(record.data(), PanelRecordSize);
}

bool CMarvenorDataConnection::SendKeyFormRecord(BYTE type, BYTE key, BYTE pressed, BYTE value, BYTE mode)
{
  std::array<BYTE, KeyRecordSize> record{};
  WireWriter writer(record.data(), record.size());
  const bool written = writer.WriteU8(type) && writer.WriteU8(key) && writer.WriteU8(pressed) &&
      writer.WriteU8(value) && writer.WriteZeros(4) && writer.WriteU8(mode);
  if (!written) {
    FCLOG(2, "[DCOM][MV]SendKeyFormRecord(): record does not fit " << KeyRecordSize << " bytes, not sent");
    return false;
  }
  return SendRecord(record.data(), KeyRecordSize);
}

bool CMarvenorDataConnection::SendKeyRecord(BYTE key, bool pressed, BYTE mode)
{
  return SendKeyFormRecord(kKeyRecord, key, BYTE(pressed ? 1 : 0), 0, mode);
}

bool CMarvenorDataConnection::SendVolumeRecord(BYTE value)
{
  return SendKeyFormRecord(kVolumeRecord, 0, 1, value, 0);
}

void CMarvenorDataConnection::SetStartDial()
{
  FCLOG(4, "[DCOM][MV]Panel->Matrice: Start Dial");
  SendKeyRecord(1, true, 2);
}

void CMarvenorDataConnection::SetStopDial()
{
  FCLOG(4, "[DCOM][MV]SetStopDial()");
  SendKeyRecord(0, false, 1);
}

void CMarvenorDataConnection::Dial(int digit)
{
  FCLOG(4, "[DCOM][MV]Dial:" << digit << ", sent");
  SendKeyRecord(BYTE(digit & 0xFF), true, 2);
  SendKeyRecord(BYTE(digit & 0xFF), false, 2);
}

void CMarvenorDataConnection::RequestVolume(int volume)
{
  FCLOG(4, "[DCOM][MV]RequestVolume:" << volume << ", sent");
  // The mode byte is the top byte of the volume, its sign kept.
  const BYTE mode = BYTE((volume >> 24) & 0xFF);
  SendKeyRecord(0, true, 0);
  SendKeyRecord(0, false, 0);
  SendKeyRecord(BYTE(volume & 0xFF), true, mode);
  SendKeyRecord(BYTE(volume & 0xFF), false, mode);
}

void CMarvenorDataConnection::SetVolumeChanged(int line, int volume)
{
  const int mainVolume = m_mainVolume.load();
  FCLOG(4, "[DCOM][MV]SetVolumeChanged on conf" << line << "vol:" << volume << ",MainVolume:" << mainVolume);
  if (line >= 0) {
    SendVolumeRecord(BYTE(volume & 0xFF));
    return;
  }
  if (line != -1)
    return;
  const int64_t difference = int64_t(volume) - int64_t(mainVolume);
  if (difference == 0)
    return;
  const BYTE step = BYTE(difference > 0 ? kVolumeStep : -kVolumeStep);
  int64_t count = std::llabs(difference * 6 / 100) + 1;
  if (count > MaxVolumeSteps) {
    FCLOG(2,
          "[DCOM][MV]SetVolumeChanged: a change of " << difference << " would take " << count << " steps; sending "
                                                     << MaxVolumeSteps);
    count = MaxVolumeSteps;
  }
  for (int64_t i = 0; i < count; ++i)
    SendVolumeRecord(step);
  m_mainVolume.store(volume);
}

void CMarvenorDataConnection::SetPanelReset(int reset)
{
  FCLOG(4, "[DCOM][MV]SetPanelReset( " << reset << " )");
  SendPanelRecord(kPanelReset, 0, 0, 0);
}

void CMarvenorDataConnection::SetFieldUpdate(int key, int region, int value, const PString& parameters)
{
  FCLOG(4,
        "SetFieldUpdate( key:" << key << ", region:" << region << ", value:" << value << ", params:'" << parameters
                               << "' )");
  SendPanelRecord(kFieldUpdate, BYTE(key & 0xFF), BYTE(value & 0xFF), BYTE(region & 0xFF));
}
