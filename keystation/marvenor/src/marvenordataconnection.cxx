#include <marvenor/marvenordataconnection.h>

#include <iax2/iax2DataEndpoint.h>
#include <interface/dataendpoint.h>
#include <message/wireBytes.h>

#include <basekit/fcLogger.h>

#include <array>
#include <cstdlib>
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

constexpr int kKindSize = 4;
constexpr int kPanelHeaderSize = 7;  // kind, two bytes not read, type
constexpr int kUnicodeTextOffset = 15;
constexpr int kMultiPotPositionsOffset = 11;
constexpr int kPositionsRead = 3;  // the panel core reads index 2 of the positions
constexpr int kNetworkConfigurationSize = 12;
constexpr int kVolumeStep = 3;

// The least length of a panel message of each type; 0 for a type not known.
int MinimumLength(BYTE type, const BYTE* record, int length)
{
  switch (type) {
    case kTypeMatriceReset:
    case kTypePanelTypeRequest:
    case kTypeTextData:
      return kPanelHeaderSize;
    case kTypeSetCurrentPage:
      return 15;
    case kTypeIndicationData:
      return 13;
    case kTypeMultiPotPos:
      return kMultiPotPositionsOffset;
    case kTypeTextDataUnicode:
      return length < kUnicodeTextOffset ? kUnicodeTextOffset : kUnicodeTextOffset + 2 * int(record[14]);
    default:
      return 0;
  }
}

}  // namespace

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
  WireReader reader(bytes, size_t(length));
  uint32_t kind = 0;
  const bool hasKind = reader.ReadU32(kind);

  // A user name and password record is never dumped.
  if (FCLogger::Instance(0).CanLevelLog(32) && !(hasKind && kind == kKindUserNamePassword))
    for (int i = 0; i < length; ++i)
      FCLOG(32, "0x" << std::hex << unsigned(bytes[i]) << std::dec);

  if (!hasKind) {
    FCLOG(2, "[DCOM][MV]OnReceive: record of " << length << " bytes has no kind, dropped");
    return;
  }
  switch (kind) {
    case kKindPanelMessage:
      FCLOG(16, "[DCOM][MV]OnReceive -> Dumb Panel Msg");
      OnPanelMessage(bytes, length);
      break;
    case kKindUserNamePassword:
      FCLOG(8, "[DCOM][MV]OnReceive -> USERNAME_PASSWORD");
      break;
    case kKindNetworkConnectionType:
      FCLOG(8, "[DCOM][MV]OnReceive -> NWK_CONNECTION_TYPE");
      HandleNetworkConnectionType(bytes + kKindSize, length - kKindSize);
      break;
    default:
      FCLOG(8, "[DCOM][MV]OnReceive -> " << kind);
      break;
  }
}

void CMarvenorDataConnection::OnPanelMessage(const BYTE* record, int length)
{
  if (length < kPanelHeaderSize) {
    FCLOG(2, "[DCOM][MV]OnReceive: panel message of " << length << " bytes has no type, dropped");
    return;
  }
  const BYTE type = record[6];
  const int minimum = MinimumLength(type, record, length);
  if (minimum == 0) {
    FCLOG(2, "[DCOM][MV]WARNING ----[ Unsupported message type:" << unsigned(type) << " ]----");
    return;
  }
  if (length < minimum) {
    FCLOG(2,
          "[DCOM][MV]OnReceive: panel message of type "
              << unsigned(type) << " has " << length << " bytes, fewer than the " << minimum << " it needs, dropped");
    return;
  }
  switch (type) {
    case kTypeMatriceReset:
      HandleMatriceReset();
      break;
    case kTypePanelTypeRequest:
      HandlePanelTypeRequest();
      break;
    case kTypeSetCurrentPage:
      HandleSetCurrentPage(record);
      break;
    case kTypeIndicationData:
      HandleIndicationData(record);
      break;
    case kTypeTextData:
      HandleTextData();
      break;
    case kTypeMultiPotPos:
      HandleMultiPotPos(record, length);
      break;
    case kTypeTextDataUnicode:
      HandleTextDataUnicode(record);
      break;
    default:
      break;
  }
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

void CMarvenorDataConnection::HandleSetCurrentPage(const BYTE* record)
{
  const unsigned page = record[7], region = record[14];
  FCLOG(4, "[DCOM][MV]HandleSetCurrentPage, Region:" << region << ",Page:" << page);
  if (page == 1)
    m_endpoint.OnDialStarted(PString());
  else
    m_endpoint.OnDialStopped(PString());
}

void CMarvenorDataConnection::HandleIndicationData(const BYTE* record)
{
  const BYTE key = record[7], page = record[8], rateId = BYTE(record[9] & 0x0F), indication = record[10],
             region = record[11], value = record[12];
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

void CMarvenorDataConnection::HandleMultiPotPos(const BYTE* record, int length)
{
  FCLOG(4, "[DCOM][MV]HandleMultiPotPos()");
  // The record has no count of its positions, and the panel core reads the
  // third: fewer than three give no positions at all.
  const BYTE* positions =
      length >= kMultiPotPositionsOffset + kPositionsRead ? record + kMultiPotPositionsOffset : nullptr;
  m_endpoint.OnQntHandleMultiPotPos(record[7], record[8], record[9], record[10], positions);
}

void CMarvenorDataConnection::HandleTextDataUnicode(const BYTE* record)
{
  const unsigned region = record[7], key = record[8], page = record[9], offset = record[10];
  const unsigned flags = (unsigned(record[11]) << 8) | record[12];
  const BYTE length = record[14];
  // Copied out in host order: the characters arrive as big-endian units at
  // an odd offset.
  std::array<char16_t, 255> text{};
  std::string narrow;
  bool ended = false;
  for (unsigned i = 0; i < length; ++i) {
    const BYTE* unit = record + kUnicodeTextOffset + 2 * i;
    text[i] = char16_t((unsigned(unit[0]) << 8) | unit[1]);
    ended = ended || text[i] == 0;
    if (!ended)
      narrow += char(text[i] & 0xFF);
  }
  FCLOG(4,
        "[DCOM][MV]HandleTextDataUnicode, region:" << region << ", key:" << key << ", page:" << page
                                                   << ", offset:" << offset << ", flags:" << flags
                                                   << ", length:" << unsigned(length) << ", txt:" << narrow);
  const int fullKey = int((region << 24) | (page << 16) | key);
  m_endpoint.OnQntHandleTextDataUnicode(fullKey, text.data(), length);
}

void CMarvenorDataConnection::HandleNetworkConnectionType(const BYTE* bytes, int length)
{
  if (length < kNetworkConfigurationSize) {
    FCLOG(8, "[DCOM][MV] - i_size too short for structure");
    return;
  }
  WireReader reader(bytes, size_t(length));
  QntNetworkConfigurationData data;
  const bool read = reader.ReadU16(data.channel) && reader.ReadU16(data.min_jb) && reader.ReadU16(data.max_jb) &&
      reader.ReadU8(data.codec) && reader.ReadU8(data.fec_level) && reader.ReadU8(data.silencesuppr) &&
      reader.ReadU8(data.noisefilter) && reader.ReadU8(data.echocancel);
  if (!read) {
    FCLOG(8, "[DCOM][MV] - i_size too short for structure");
    return;
  }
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

bool CMarvenorDataConnection::SendKeyRecord(BYTE key, bool pressed, BYTE mode)
{
  const std::array<BYTE, KeyRecordSize> record{kKeyRecord, key, BYTE(pressed ? 1 : 0), 0, 0, 0, 0, 0, mode};
  return SendRecord(record.data(), KeyRecordSize);
}

bool CMarvenorDataConnection::SendVolumeRecord(BYTE value)
{
  const std::array<BYTE, KeyRecordSize> record{kVolumeRecord, 0, 1, value, 0, 0, 0, 0, 0};
  return SendRecord(record.data(), KeyRecordSize);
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
