// The panel data link of an IAX2 call: the packetizer reads and writes the
// call's panel-data media streams (each write one IAX2 data frame), and the
// data channel runs the HDLC link over it.
//
// The packetizer holds the IAX2 connection by safe reference and its streams
// by shared reference, so it may outlive the call: once the call is gone a
// read fails, and after one failed read every transfer fails.
#pragma once

#include <hdlc/link/hdlcchannel.h>
#include <interface/packetizer.h>

#include <ptlib/safecoll.h>
#include <ptlib/tsamutex.h>

#include <atomic>
#include <memory>
#include <mutex>

class XambIAX2Connection;
class XambIAX2DataMediaStream;
class Iax2DataConnection;

class CIax2Packetizer : public CPacketizer {
 public:
  explicit CIax2Packetizer(const PSafePtr<XambIAX2Connection>& connection);
  ~CIax2Packetizer() override;

  /// Looks up whichever stream is still missing; true. A missing stream is
  /// looked up again on each transfer.
  bool Open(const PString& first, const PString& second) override;
  void Close() override;
  /// Stored only: a read is bounded by the data stream's idle read time.
  void SetReadTimeout(const PTimeInterval& timeout) override;
  void SetWriteTimeout(const PTimeInterval& timeout) override;
  int Recv(BYTE* buffer, int size) override;
  int Send(const BYTE* bytes, int length) override;
  /// The largest payload of one IAX2 data frame.
  int GetMaxWriteSize() const override;

  bool HasFailed() const { return m_failed.load(); }

 private:
  std::shared_ptr<XambIAX2DataMediaStream> Stream(bool source);

  PSafePtr<XambIAX2Connection> m_connection;
  TsaMutex m_streamMutex;
  std::shared_ptr<XambIAX2DataMediaStream> m_source TSA_GUARDED_BY(m_streamMutex);
  std::shared_ptr<XambIAX2DataMediaStream> m_sink TSA_GUARDED_BY(m_streamMutex);
  std::atomic<bool> m_failed{false};
};

class Iax2DataChannel : public CHdlcChannel {
  PCLASSINFO(Iax2DataChannel, CHdlcChannel);

 public:
  Iax2DataChannel(Iax2DataConnection& connection, const HdlcLinkSettings& settings);
  /// A packetizer on the data connection's IAX2 call.
  CPacketizer* CreatePacketizer() override;

 private:
  Iax2DataConnection& m_iax2DataConnection;
};
