// A panel message: a 4-byte header (16-bit id, sequence, total; big-endian)
// followed by a body of one of a few fixed layouts. The serialised bytes are
// the only state: a received message is read through the Deserialize of the
// layout class its id calls for, built from the same bytes.
//
// Every constructor, Serialize, Deserialize, GetSequence and GetTotal runs
// under a handler that records a back-trace line for a throwable passing
// through and throws it on; any other exception becomes an FCThrowable with
// the text "Unexpected Exception". Short messages are never read past their
// end: they are reported by a log line and a false, zero or empty result.
#pragma once

#include <message/wireBytes.h>

#include <basekit/fcThrowable.h>

#include <ptlib/array.h>
#include <ptlib/object.h>
#include <ptlib/pstring.h>

#include <cstdint>

namespace kxmessage {

// Runs body; records a back-trace line for anything that escapes it.
template <class Body>
auto Guarded(const char* file, int line, const char* className, const char* operation, Body&& body) -> decltype(body())
{
  try {
    return body();
  } catch (FCThrowable&) {
    FCThrowableLogger::Instance().BacktraceLog(file, static_cast<unsigned long>(line), className, operation);
    throw;
  } catch (...) {
    FCThrowableLogger::Instance().BacktraceLog(file, static_cast<unsigned long>(line), className, operation);
    FCThrowable unexpected(file, static_cast<unsigned long>(line), operation);
    unexpected << "Unexpected Exception";
    throw unexpected;
  }
}

// A text field as received: the bytes up to the first zero byte (all of
// them when there is none).
PString TextFromField(const uint8_t* bytes, size_t length);

}  // namespace kxmessage

#define KX_GUARDED(className, operation, ...) \
  ::kxmessage::Guarded(__FILE__, __LINE__, className, operation, [&]() __VA_ARGS__)

class CKxMessage : public PObject {
  PCLASSINFO(CKxMessage, PObject);

 public:
  static constexpr PINDEX HeaderSize = 4;

  /// A header-only message with sequence 1 and total 1.
  explicit CKxMessage(WORD id);
  CKxMessage(WORD id, BYTE sequence, BYTE total);
  /// The received bytes as they are, unchecked.
  explicit CKxMessage(const PBYTEArray& received);
  CKxMessage(const BYTE* bytes, PINDEX length);

  /// Drops any body and writes the header.
  void Serialize(WORD id, BYTE sequence = 1, BYTE total = 1);

  /// 0 when the message holds too few bytes for the field.
  WORD GetId() const;
  BYTE GetSequence() const;
  BYTE GetTotal() const;

  /// True when a writer refused the fields (the message is header-only
  /// then); a refused message is never sent.
  bool IsRefused() const { return m_refused; }

  const PBYTEArray& GetData() const { return m_data; }
  PINDEX GetSize() const { return m_data.GetSize(); }

  void PrintOn(std::ostream& strm) const override;

 protected:
  /// Sizes the message to the header plus bodySize bytes (keeping the
  /// header) and answers a writer positioned at the body.
  WireWriter BodyWriter(PINDEX bodySize);
  /// A reader over the whole message.
  WireReader Reader() const;
  /// Logs a body that did not fit the bytes BodyWriter sized for it (the
  /// writes' combined result).
  void CheckWritten(bool written) const;

  /// Leaves the message header-only and marks it refused.
  void Refuse();

  PBYTEArray m_data;
  bool m_refused = false;
};
