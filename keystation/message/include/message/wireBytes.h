// Bounds-checked byte reader and writer for every wire parser.
//
// Every read or write answers success or failure. A request is compared with
// the bytes remaining (never position + n against the size, so it cannot
// overflow), and after one failure every later operation fails as well
// (sticky failure), so a parser may read a whole header and test ok() once.
// Multi-byte numbers are big-endian unless the operation's name says LE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class WireReader {
 public:
  WireReader() = default;
  WireReader(const uint8_t* data, size_t size) : m_data(data), m_size(data != nullptr ? size : 0) {}

  bool ok() const { return !m_failed; }
  size_t position() const { return m_pos; }
  size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
  size_t size() const { return m_size; }
  const uint8_t* data() const { return m_data; }

  /// Marks the reader failed (a parser found a value it cannot accept).
  void fail() { m_failed = true; }

  bool Skip(size_t n) { return Take(n) != nullptr; }

  bool ReadU8(uint8_t& v)
  {
    const uint8_t* p = Take(1);
    if (p == nullptr)
      return false;
    v = p[0];
    return true;
  }

  bool ReadU16(uint16_t& v)
  {
    const uint8_t* p = Take(2);
    if (p == nullptr)
      return false;
    v = static_cast<uint16_t>((p[0] << 8) | p[1]);
    return true;
  }

  bool ReadU16LE(uint16_t& v)
  {
    const uint8_t* p = Take(2);
    if (p == nullptr)
      return false;
    v = static_cast<uint16_t>((p[1] << 8) | p[0]);
    return true;
  }

  bool ReadU32(uint32_t& v)
  {
    const uint8_t* p = Take(4);
    if (p == nullptr)
      return false;
    v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    return true;
  }

  bool ReadU64(uint64_t& v)
  {
    const uint8_t* p = Take(8);
    if (p == nullptr)
      return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | p[i];
    return true;
  }

  bool ReadBytes(void* dst, size_t n)
  {
    const uint8_t* p = Take(n);
    if (p == nullptr)
      return false;
    if (n > 0)
      std::memcpy(dst, p, n);
    return true;
  }

  /// Points at the next n bytes without copying them and advances past them.
  bool View(const uint8_t*& p, size_t n)
  {
    p = Take(n);
    return p != nullptr;
  }

  /// A reader confined to the next n bytes; this reader advances past them.
  /// When fewer than n bytes remain, both this reader and the result fail.
  WireReader Sub(size_t n)
  {
    const uint8_t* p = Take(n);
    WireReader sub(p, p != nullptr ? n : 0);
    if (p == nullptr)
      sub.m_failed = true;
    return sub;
  }

 private:
  const uint8_t* Take(size_t n)
  {
    if (m_failed || n > m_size - m_pos) {
      m_failed = true;
      return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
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

  bool ok() const { return !m_failed; }
  size_t position() const { return m_pos; }
  size_t remaining() const { return m_failed ? 0 : m_capacity - m_pos; }
  void fail() { m_failed = true; }

  bool WriteU8(uint8_t v)
  {
    uint8_t* p = Take(1);
    if (p == nullptr)
      return false;
    p[0] = v;
    return true;
  }

  bool WriteU16(uint16_t v)
  {
    uint8_t* p = Take(2);
    if (p == nullptr)
      return false;
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return true;
  }

  bool WriteU16LE(uint16_t v)
  {
    uint8_t* p = Take(2);
    if (p == nullptr)
      return false;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return true;
  }

  bool WriteU32(uint32_t v)
  {
    uint8_t* p = Take(4);
    if (p == nullptr)
      return false;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return true;
  }

  bool WriteU64(uint64_t v)
  {
    uint8_t* p = Take(8);
    if (p == nullptr)
      return false;
    for (int i = 7; i >= 0; --i, v >>= 8)
      p[i] = static_cast<uint8_t>(v);
    return true;
  }

  bool WriteBytes(const void* src, size_t n)
  {
    uint8_t* p = Take(n);
    if (p == nullptr)
      return false;
    if (n > 0)
      std::memcpy(p, src, n);
    return true;
  }

  bool WriteZeros(size_t n)
  {
    uint8_t* p = Take(n);
    if (p == nullptr)
      return false;
    if (n > 0)
      std::memset(p, 0, n);
    return true;
  }

  /// Reserves the next n bytes for the caller to fill.
  uint8_t* Reserve(size_t n) { return Take(n); }

 private:
  uint8_t* Take(size_t n)
  {
    if (m_failed || n > m_capacity - m_pos) {
      m_failed = true;
      return nullptr;
    }
    uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
  }

  uint8_t* m_data;
  size_t m_capacity;
  size_t m_pos;
  bool m_failed = false;
};
