// Bounds-checked byte reader and writer for every wire parser.
//
// Every read or write answers success or failure. A request is compared with
// the bytes remaining (never position + n against the size, so it cannot
// overflow), and after one failure every later operation fails as well
// (sticky failure), so a parser may read a whole header and test ok() once.
// Multi-byte numbers are big-endian unless the operation's name says LE.
// Results are [[nodiscard]]: a parser tests each step, or chains the steps
// with && and tests the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class WireReader {
 public:
  WireReader() = default;
  WireReader(const uint8_t* data, size_t size) : m_data(data), m_size(data != nullptr ? size : 0) {}
  explicit WireReader(std::span<const uint8_t> bytes) : WireReader(bytes.data(), bytes.size()) {}

  bool ok() const { return !m_failed; }
  size_t position() const { return m_pos; }
  size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
  size_t size() const { return m_size; }
  const uint8_t* data() const { return m_data; }
  /// The bytes not read yet (none after a failure); the reader stays where it is.
  std::span<const uint8_t> unread() const
  {
    return m_failed || m_data == nullptr ? std::span<const uint8_t>()
                                         : std::span<const uint8_t>(m_data + m_pos, m_size - m_pos);
  }

  /// Marks the reader failed (a parser found a value it cannot accept).
  void fail() { m_failed = true; }

  [[nodiscard]] bool Skip(size_t n)
  {
    const uint8_t* p = nullptr;
    return Take(n, p);
  }

  [[nodiscard]] bool ReadU8(uint8_t& v)
  {
    const uint8_t* p = nullptr;
    if (!Take(1, p))
      return false;
    v = p[0];
    return true;
  }

  [[nodiscard]] bool ReadU16(uint16_t& v)
  {
    const uint8_t* p = nullptr;
    if (!Take(2, p))
      return false;
    v = static_cast<uint16_t>((p[0] << 8) | p[1]);
    return true;
  }

  [[nodiscard]] bool ReadU16LE(uint16_t& v)
  {
    const uint8_t* p = nullptr;
    if (!Take(2, p))
      return false;
    v = static_cast<uint16_t>((p[1] << 8) | p[0]);
    return true;
  }

  [[nodiscard]] bool ReadU32(uint32_t& v)
  {
    const uint8_t* p = nullptr;
    if (!Take(4, p))
      return false;
    v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    return true;
  }

  [[nodiscard]] bool ReadU64(uint64_t& v)
  {
    const uint8_t* p = nullptr;
    if (!Take(8, p))
      return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | p[i];
    return true;
  }

  [[nodiscard]] bool ReadBytes(void* dst, size_t n)
  {
    const uint8_t* p = nullptr;
    if (!Take(n, p))
      return false;
    if (n > 0)
      std::memcpy(dst, p, n);
    return true;
  }

  [[nodiscard]] bool ReadBytes(std::span<uint8_t> dst) { return ReadBytes(dst.data(), dst.size()); }

  /// Points at the next n bytes without copying them and advances past them
  /// (p may be null when n is 0).
  [[nodiscard]] bool View(const uint8_t*& p, size_t n)
  {
    p = nullptr;
    return Take(n, p);
  }

  [[nodiscard]] bool View(std::span<const uint8_t>& bytes, size_t n)
  {
    const uint8_t* p = nullptr;
    const bool taken = Take(n, p);
    bytes = taken && p != nullptr ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
    return taken;
  }

  /// A reader confined to the next n bytes; this reader advances past them.
  /// When fewer than n bytes remain, both this reader and the result fail.
  [[nodiscard]] WireReader Sub(size_t n)
  {
    const uint8_t* p = nullptr;
    const bool taken = Take(n, p);
    WireReader sub(p, taken ? n : 0);
    sub.m_failed = !taken;
    return sub;
  }

 private:
  bool Take(size_t n, const uint8_t*& p)
  {
    if (m_failed || n > m_size - m_pos) {
      m_failed = true;
      return false;
    }
    p = m_data == nullptr ? nullptr : m_data + m_pos;
    m_pos += n;
    return true;
  }

  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  bool m_failed = false;
};

class WireWriter {
 public:
  WireWriter(uint8_t* buffer, size_t capacity, size_t position = 0)
      : m_data(buffer), m_capacity(buffer != nullptr ? capacity : 0), m_pos(position)
  {
    if (m_pos > m_capacity)
      m_failed = true;
  }
  explicit WireWriter(std::span<uint8_t> buffer, size_t position = 0)
      : WireWriter(buffer.data(), buffer.size(), position)
  {}

  bool ok() const { return !m_failed; }
  size_t position() const { return m_pos; }
  size_t remaining() const { return m_failed ? 0 : m_capacity - m_pos; }
  void fail() { m_failed = true; }

  [[nodiscard]] bool WriteU8(uint8_t v)
  {
    uint8_t* p = nullptr;
    if (!Take(1, p))
      return false;
    p[0] = v;
    return true;
  }

  [[nodiscard]] bool WriteU16(uint16_t v)
  {
    uint8_t* p = nullptr;
    if (!Take(2, p))
      return false;
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return true;
  }

  [[nodiscard]] bool WriteU16LE(uint16_t v)
  {
    uint8_t* p = nullptr;
    if (!Take(2, p))
      return false;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return true;
  }

  [[nodiscard]] bool WriteU32(uint32_t v)
  {
    uint8_t* p = nullptr;
    if (!Take(4, p))
      return false;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return true;
  }

  [[nodiscard]] bool WriteU64(uint64_t v)
  {
    uint8_t* p = nullptr;
    if (!Take(8, p))
      return false;
    for (int i = 7; i >= 0; --i, v >>= 8)
      p[i] = static_cast<uint8_t>(v);
    return true;
  }

  [[nodiscard]] bool WriteBytes(const void* src, size_t n)
  {
    if (src == nullptr && n > 0)
      return Refuse();
    uint8_t* p = nullptr;
    if (!Take(n, p))
      return false;
    if (n > 0)
      std::memcpy(p, src, n);
    return true;
  }

  [[nodiscard]] bool WriteBytes(std::span<const uint8_t> src) { return WriteBytes(src.data(), src.size()); }

  [[nodiscard]] bool WriteZeros(size_t n)
  {
    uint8_t* p = nullptr;
    if (!Take(n, p))
      return false;
    if (n > 0)
      std::memset(p, 0, n);
    return true;
  }

  /// Reserves the next n bytes for the caller to fill; null when they do not fit.
  [[nodiscard]] uint8_t* Reserve(size_t n)
  {
    uint8_t* p = nullptr;
    return Take(n, p) ? p : nullptr;
  }

  /// A writer confined to the next n bytes; this writer advances past them.
  /// When fewer than n bytes remain, both this writer and the result fail.
  [[nodiscard]] WireWriter Sub(size_t n)
  {
    uint8_t* p = nullptr;
    const bool taken = Take(n, p);
    WireWriter sub(p, taken ? n : 0);
    sub.m_failed = !taken;
    return sub;
  }

 private:
  bool Refuse()
  {
    m_failed = true;
    return false;
  }

  bool Take(size_t n, uint8_t*& p)
  {
    if (m_failed || n > m_capacity - m_pos)
      return Refuse();
    p = m_data == nullptr ? nullptr : m_data + m_pos;
    m_pos += n;
    return true;
  }

  uint8_t* m_data;
  size_t m_capacity;
  size_t m_pos;
  bool m_failed = false;
};
