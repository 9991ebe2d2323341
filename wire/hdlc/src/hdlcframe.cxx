/*
 * Builds, reads and encodes frames, and tracks when a sent one is due again. A CHdlcFrame keeps
 * its plain bytes in m_plain, and its accessors decode the fields from there on demand, so the
 * control byte alone decides the frame's kind. Setters change only m_plain, so Encode has to run
 * after them to renew the FCS and the stuffed copy. StartTimer arms a timer whose expiry sets
 * m_resend and wakes the sender from another thread, which is why both fields are atomic.
 * CHdlcFrameList holds frames by pointer under its own mutex.
 */
#include <hdlc/hdlcframe.h>

#include <basekit/fcLogger.h>
#include <basekit/fcThrowable.h>

#include <array>
#include <cstring>

namespace hdlc {

namespace {

// Entry b is the CRC of the single byte b from a zero start, found by eight shifts, low bit first.
// For b = 1 the value runs 0x8408, 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624, 0x2312 and ends at
// 0x1189.
constexpr std::array<uint16_t, 256> MakeFcsTable()
{
  std::array<uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t v = uint16_t(b);
    for (int i = 0; i < 8; ++i)
      v = (v & 1) != 0 ? uint16_t((v >> 1) ^ 0x8408) : uint16_t(v >> 1);
    table[b] = v;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kFcsTable = MakeFcsTable();

inline bool NeedsEscape(uint8_t b)
{
  return b == Flag || b == Escape;
}

}  // namespace

// Takes and returns the CRC uncomplemented, so a result can be passed back in with the next piece
// of data; Fcs16 complements once at the end.
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length)
{
  for (size_t i = 0; i < length; ++i)
    crc = uint16_t((crc >> 8) ^ kFcsTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t Fcs16(const uint8_t* data, size_t length)
{
  return uint16_t(~Crc16Update(FcsInitial, data, length));
}

size_t StuffedLength(const uint8_t* data, size_t length)
{
  size_t n = length;
  for (size_t i = 0; i < length; ++i)
    n += NeedsEscape(data[i]) ? 1 : 0;
  return n;
}

size_t IFrameWorstCaseSize(const uint8_t* information, size_t length)
{
  return IFrameWorstCaseOverhead + StuffedLength(information, length);
}

}  // namespace hdlc

using namespace hdlc;

// --------------------------------------------------------------- CHdlcFrame

CHdlcFrame::CHdlcFrame(const BYTE* bytes, PINDEX length)
{
  // A null pointer or a length of zero or less gives a frame of just the two flags, which CheckFCS
  // and Encode both refuse.
  const size_t n = bytes != nullptr && length > 0 ? size_t(length) : 0;
  m_plain.reserve(n + 2);
  m_plain.push_back(Flag);
  m_plain.insert(m_plain.end(), bytes, bytes + n);
  m_plain.push_back(Flag);
}

CHdlcFrame::CHdlcFrame(BYTE address, const BYTE* information, PINDEX length)
{
  const size_t n = information != nullptr && length > 0 ? size_t(length) : 0;
  // The zero fill leaves both control bytes 0, which already reads as an I-frame, and leaves the
  // two FCS bytes for Encode to fill in.
  m_plain.assign(IFrameOverhead + n, 0);
  m_plain.front() = Flag;
  m_plain.back() = Flag;
  m_plain[1] = address;
  if (n > 0)
    std::memcpy(&m_plain[4], information, n);
}

CHdlcFrame::CHdlcFrame(BYTE kind, BYTE address, BYTE function)
{
  const bool s = kind == KindS;
  m_plain.assign(s ? 7 : 6, 0);
  m_plain.front() = Flag;
  m_plain.back() = Flag;
  m_plain[1] = address;
  // KindS and KindU equal the low two control bits of their kinds, so OR-ing them in makes
  // GetFrameType recognise the frame: SREJ becomes 0x04 | 1 = 0x05.
  m_plain[2] = BYTE(function | (s ? KindS : KindU));
}

CHdlcFrame::~CHdlcFrame()
{
  // No notifier runs on a frame being deleted: Stop waits for one that runs.
  if (m_timer != nullptr)
    m_timer->Stop();
}

BYTE CHdlcFrame::GetFrameType() const
{
  // Has counts the flags too. These guards keep reads inside m_plain, but in a very short frame
  // the byte read may be the closing flag, so run CheckFCS first.
  if (!Has(3))
    return KindU;
  // An I-frame has bit 0 clear, while bit 1 already belongs to its send sequence, so both 0 and 2
  // mean I: sequence 5 is stored as 0x0A, whose low bits are 2.
  const BYTE low = m_plain[2] & 0x03;
  return low == 1 ? KindS : low == 3 ? KindU : KindI;
}

BYTE CHdlcFrame::GetAddress() const
{
  return Has(2) ? m_plain[1] : 255;
}

BYTE CHdlcFrame::GetFunction() const
{
  if (!Has(3))
    return 255;
  switch (GetFrameType()) {
    case KindS:
      return m_plain[2] & 0x0C;
    case KindU:
      return m_plain[2] & BYTE(~UPollFinal);
    default:
      return 255;
  }
}

BYTE CHdlcFrame::GetSendSequence() const
{
  return GetFrameType() == KindI && Has(3) ? BYTE(m_plain[2] >> 1) : 0;
}

BYTE CHdlcFrame::GetAckSequence() const
{
  return GetFrameType() != KindU && Has(4) ? BYTE(m_plain[3] >> 1) : 0;
}

bool CHdlcFrame::GetPollFinal() const
{
  if (!Has(3))
    return false;
  if (GetFrameType() == KindU)
    return (m_plain[2] & UPollFinal) != 0;
  return Has(4) && (m_plain[3] & 1) != 0;
}

const BYTE* CHdlcFrame::GetPayload() const
{
  return GetFrameType() == KindI && m_plain.size() > IFrameOverhead ? &m_plain[4] : nullptr;
}

PINDEX CHdlcFrame::GetPayloadSize() const
{
  return GetFrameType() == KindI && m_plain.size() > IFrameOverhead ? PINDEX(m_plain.size() - IFrameOverhead) : 0;
}

bool CHdlcFrame::CheckFCS() const
{
  // Between the flags: address, control, (control), FCS.
  if (m_plain.size() < 2 + 4)
    return false;
  if (GetFrameType() != KindU && m_plain.size() < 2 + 5)
    return false;
  // The 4 left out are two flags and two FCS bytes. For 7E 01 7F EF 9D 7E the size is 6, the FCS
  // covers 01 7F, and the received value is 0x9DEF.
  const size_t covered = m_plain.size() - 4;  // address .. last byte before the FCS
  const uint16_t fcs = Fcs16(&m_plain[1], covered);
  const uint16_t received = uint16_t(m_plain[m_plain.size() - 3] | (m_plain[m_plain.size() - 2] << 8));
  return fcs == received;
}

void CHdlcFrame::SetSendSequence(BYTE n)
{
  // The shift leaves bit 0 clear, so the frame stays an I-frame; 127 is stored as 0xFE and 128
  // wraps to 0.
  if (GetFrameType() == KindI && Has(3))
    m_plain[2] = BYTE((n % Modulus) << 1);
}

void CHdlcFrame::SetAckSequence(BYTE n)
{
  // Bit 0 of this byte is poll/final and is kept, so the two setters may be called in either
  // order: 9 with the bit set gives 0x13.
  if (GetFrameType() != KindU && Has(4))
    m_plain[3] = BYTE(((n % Modulus) << 1) | (m_plain[3] & 1));
}

void CHdlcFrame::SetPollFinal(bool on)
{
  if (!Has(3))
    return;
  if (GetFrameType() == KindU)
    m_plain[2] = on ? BYTE(m_plain[2] | UPollFinal) : BYTE(m_plain[2] & ~UPollFinal);
  else if (Has(4))
    m_plain[3] = on ? BYTE(m_plain[3] | 1) : BYTE(m_plain[3] & ~1);
}

bool CHdlcFrame::Encode(const BYTE*& bytes, PINDEX& length)
{
  bytes = nullptr;
  length = 0;
  // Flag, the covered bytes (none or more), two FCS bytes, flag.
  if (m_plain.size() < 4)
    return false;
  const size_t n = m_plain.size();
  // The FCS must be in m_plain before the loop below, because its bytes are stuffed like the
  // others. It is computed afresh on each call, so a frame can be given a new ack sequence and
  // encoded again.
  const uint16_t fcs = Fcs16(&m_plain[1], n - 4);
  m_plain[n - 3] = BYTE(fcs & 0xFF);
  m_plain[n - 2] = BYTE(fcs >> 8);

  // Large enough for the worst case: n - 2 inner bytes doubled plus two flags make 2n - 2.
  m_stuffed.resize(2 * n);
  size_t out = 0;
  m_stuffed[out++] = Flag;
  for (size_t i = 1; i + 1 < n; ++i) {
    const BYTE b = m_plain[i];
    if (b == Flag || b == Escape) {
      m_stuffed[out++] = Escape;
      m_stuffed[out++] = BYTE(b ^ EscapeBit);
    } else {
      m_stuffed[out++] = b;
    }
  }
  m_stuffed[out++] = Flag;
  FCLOG(64, "[HDLC_FRAME] Insert Escape: " << out << " org: " << n);
  bytes = m_stuffed.data();
  length = PINDEX(out);
  return true;
}

void CHdlcFrame::StartTimer(HdlcFrameSender* sender, const PTimeInterval& timeout)
{
  // Both stores come before the timer is armed, as the notifier may run at once on another thread;
  // clearing m_resend afterwards could erase a fresh expiry.
  m_sender.store(sender);
  m_resend.store(false);
  if (GetFrameType() == KindS)
    return;  // S-frames are never retransmitted
  if (m_timer == nullptr) {
    m_timer = std::make_unique<FCTimer>(0);
    m_timer->SetNotifier(PCREATE_NOTIFIER(OnTimer));
  }
  *m_timer = timeout;
}

void CHdlcFrame::OnTimer(FCTimer&, INT)
{
  OnTransmissionTimeout();
}

void CHdlcFrame::OnTransmissionTimeout()
{
  // Set before the wake, so a sender that looks at once finds the frame due. Without a sender the
  // mark still stays.
  m_resend.store(true);
  HdlcFrameSender* sender = m_sender.load();
  if (sender == nullptr)
    FCLOG(2, "[HDLC_FRAME]OnTransmissionTimeout(): An HDLC Frame had a timeout but Framer is nowhere to be found");
  else
    sender->WakeForResend();
  FCLOG(16, "Mark as resend now ");
}

void CHdlcFrame::ForceResend()
{
  if (m_timer != nullptr)
    m_timer->Stop();
  FCLOG(8, "[HDLC_FRAME]Forceresend " << unsigned(GetSendSequence()));
  m_resend.store(true);
}

bool CHdlcFrame::IsTimerRunning() const
{
  return m_timer != nullptr && m_timer->IsRunning();
}

void CHdlcFrame::Print(unsigned level) const
{
  // Levels above 7 print nothing; level 3 logs at 1 << 3 = 8.
  if (FCTrace::Instance().GetLevel() < level || level > 7)
    return;
  const unsigned logLevel = 1u << level;
  if (!FCLogger::Instance().CanLevelLog(logLevel))
    return;
  // Keeps the lines of two simultaneous dumps of the same frame from mixing.
  PWaitAndSignal lock(m_printMutex);
  FCLOG(logLevel, "[HDLC_FRAME]Print(): Frame Dump:");
  const BYTE kind = GetFrameType();
  if (!Has(3))
    FCLOG(logLevel, "\tType: Unknown");
  else if (kind == KindI)
    FCLOG(logLevel, "\tType: I-Frame - Payload size: " << GetPayloadSize());
  else if (kind == KindS)
    FCLOG(logLevel, "\tType: S-Frame");
  else
    FCLOG(logLevel, "\tType: U-Frame");
  const BYTE address = GetAddress();
  FCLOG(logLevel,
        (address == AddressCommand        ? "\tAddress: Command"
             : address == AddressResponse ? "\tAddress: Response"
                                          : "\tAddress: Unknown"));
  if (kind != KindI)
    FCLOG(logLevel, "\tControl: " << std::hex << unsigned(GetFunction()));
  if (kind != KindU)
    FCLOG(logLevel, "\tAck sequence: " << std::hex << unsigned(GetAckSequence()));
  if (kind == KindI)
    FCLOG(logLevel, "\tFrame sequence: " << std::hex << unsigned(GetSendSequence()));
  if (GetPollFinal())
    FCLOG(logLevel, "\tPoll/Final: Set");
}

// ----------------------------------------------------------- CHdlcFrameList

CHdlcFrameList::CHdlcFrameList()
{
  // PList would otherwise delete a frame on removal, leaving RemoveFirstFrame nothing to hand
  // over. It also means the destructor has to delete the remaining frames itself.
  DisallowDeleteObjects();
}

CHdlcFrameList::~CHdlcFrameList()
{
  DeleteAll();
}

void CHdlcFrameList::Append(CHdlcFrame* frame)
{
  if (frame == nullptr)
    return;
  PWaitAndSignal lock(m_mutex);
  PList<CHdlcFrame>::Append(frame);
}

void CHdlcFrameList::InsertAt(PINDEX index, CHdlcFrame* frame)
{
  if (frame == nullptr)
    return;
  PWaitAndSignal lock(m_mutex);
  PList<CHdlcFrame>::InsertAt(index, frame);
}

CHdlcFrame* CHdlcFrameList::RemoveFirstFrame()
{
  PWaitAndSignal lock(m_mutex);
  return PList<CHdlcFrame>::RemoveAt(0);
}

PINDEX CHdlcFrameList::GetSize() const
{
  PWaitAndSignal lock(m_mutex);
  return PList<CHdlcFrame>::GetSize();
}

void CHdlcFrameList::DeleteAll()
{
  // Frames are unlinked under the mutex but deleted after its release: a frame's destructor may
  // wait for a running timer notifier, and one that needed this list would then deadlock.
  std::vector<CHdlcFrame*> frames;
  {
    PWaitAndSignal lock(m_mutex);
    while (!PList<CHdlcFrame>::IsEmpty())
      frames.push_back(PList<CHdlcFrame>::RemoveAt(0));
  }
  for (CHdlcFrame* frame : frames)
    delete frame;
}
