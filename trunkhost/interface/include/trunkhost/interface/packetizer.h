// The byte path below a data channel: what the link writes goes out through
// Send. The base is a stand-in that refuses both directions.
#pragma once

#include <ptlib/ptime.h>
#include <ptlib/pstring.h>

#include <cstdint>

namespace trunkhost {

class CPacketizer {
 public:
  CPacketizer() = default;
  virtual ~CPacketizer() = default;
  CPacketizer(const CPacketizer&) = delete;
  CPacketizer& operator=(const CPacketizer&) = delete;

  /// Keeps both texts; true.
  virtual bool Open(const PString& remoteCallNumber, const PString& userName);
  virtual void Close() {}
  virtual void SetReadTimeout(const PTimeInterval& timeout) { m_readTimeout = timeout; }
  virtual void SetWriteTimeout(const PTimeInterval& timeout) { m_writeTimeout = timeout; }
  /// Bytes read or written, -1 on failure; the base logs and answers 0.
  virtual int Recv(uint8_t* buffer, int size);
  virtual int Send(const uint8_t* data, int size);

 protected:
  PTimeInterval m_readTimeout{2147483647};
  PTimeInterval m_writeTimeout{2147483647};
  PString m_userName;
  PString m_remoteCallNumber;
};

}  // namespace trunkhost
