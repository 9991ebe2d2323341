/*
 * Acts as a matrix controller on a data link: it sends its greeting records when the link comes up
 * and keeps each record the panel sends for a test to wait for. Replies are left to the test,
 * through Send. The greeting and the received records share m_mutex.
 */
#include <peers/matrixController.h>

#include <testsupport/waitFor.h>

#include <interface/dataconnection.h>
#include <ptlib/tsamutex.h>

#include <message/wireBytes.h>

#include <iterator>

namespace peers {

namespace {

constexpr BYTE kPanelTypeRequest = 128;

}  // namespace

MatrixController::MatrixController(const HdlcLinkSettings& settings)
    : PeerEndpoint(settings), m_greeting{PanelMessage(kPanelTypeRequest)}
{}

// Lays out the four-byte kind and then the given bytes, so three bytes after the kind make a
// record of seven.
Record MatrixController::KindRecord(uint32_t kind, std::initializer_list<BYTE> after)
{
  Record r(4 + after.size());
  WireWriter w(r.data(), r.size());
  const bool written = w.WriteU32(kind) && w.WriteBytes(std::data(after), after.size());
  (void)written;  // sized to fit
  return r;
}

Record MatrixController::PanelMessage(BYTE type, std::initializer_list<BYTE> from7)
{
  // The head takes offsets 0 to 6, with the type at 6, so from7 begins at offset 7.
  const Record head = KindRecord(1, {0, 0, type});
  Record r(head.size() + from7.size());
  WireWriter w(r.data(), r.size());
  const bool written = w.WriteBytes(head.data(), head.size()) && w.WriteBytes(std::data(from7), from7.size());
  (void)written;  // sized to fit
  return r;
}

// Read once for each link that comes up, so set it before the panel connects.
void MatrixController::SetGreeting(std::vector<Record> records)
{
  TsaLockGuard lock(m_mutex);
  m_greeting = std::move(records);
}

bool MatrixController::Send(const Record& record)
{
  return SendBytes(record.data(), int(record.size())) >= 0;
}

std::vector<Record> MatrixController::Received()
{
  TsaLockGuard lock(m_mutex);
  return m_received;
}

size_t MatrixController::ReceivedCount()
{
  TsaLockGuard lock(m_mutex);
  return m_received.size();
}

bool MatrixController::WaitForReceived(size_t count, int ms)
{
  return testsupport::WaitFor([&] { return ReceivedCount() >= count; }, ms);
}

void MatrixController::ClearReceived()
{
  TsaLockGuard lock(m_mutex);
  m_received.clear();
}

void MatrixController::OnPeerReceive(CDataConnection&, const BYTE* bytes, int length)
{
  TsaLockGuard lock(m_mutex);
  // A record without bytes is kept too and counts for WaitForReceived.
  m_received.emplace_back(bytes, bytes + (length > 0 ? length : 0));
}

void MatrixController::OnLinkUp(CDataConnection& connection)
{
  std::vector<Record> greeting;
  {
    TsaLockGuard lock(m_mutex);
    // Copied so that the lock is not held while sending.
    greeting = m_greeting;
  }
  for (const Record& r : greeting)
    connection.Send(r.data(), int(r.size()));
}

}  // namespace peers
