// A packetizer moves the bytes of a data channel to and from its transport.
// This base transfers nothing: a channel must use a subclass that overrides
// Recv and Send.
#pragma once

#include <ptlib/object.h>
#include <ptlib/pstring.h>
#include <ptlib/ptime.h>

class CPacketizer {
 public:
  CPacketizer();
  virtual ~CPacketizer();
  CPacketizer(const CPacketizer&) = delete;
  CPacketizer& operator=(const CPacketizer&) = delete;

  /// Keeps the two texts that identify the call; true.
  virtual bool Open(const PString& first, const PString& second);
  virtual void Close();
  virtual void SetReadTimeout(const PTimeInterval& timeout);
  virtual void SetWriteTimeout(const PTimeInterval& timeout);
  /// Bytes read into the buffer: 0 when nothing arrived within the read
  /// time-out, -1 on failure.
  virtual int Recv(BYTE* buffer, int size);
  /// Bytes written (the whole length) or -1.
  virtual int Send(const BYTE* bytes, int length);
  /// The largest single write the transport carries whole; a larger one is
  /// refused by the sender before it is queued.
  virtual int GetMaxWriteSize() const;

  PTimeInterval GetReadTimeout() const { return m_readTimeout; }
  PTimeInterval GetWriteTimeout() const { return m_writeTimeout; }

 protected:
  PTimeInterval m_readTimeout;
  PTimeInterval m_writeTimeout;
  PString m_first;
  PString m_second;
};
