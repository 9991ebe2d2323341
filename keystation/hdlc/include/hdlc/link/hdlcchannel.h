// A data channel that runs an HDLC link over its packetizer: Create makes
// the packetizer, the framer and the processor; Open starts both threads;
// Close stops and joins them (also a framer that ended by itself); Destroy
// deletes them. A channel can be closed and opened again.
#pragma once

#include <hdlc/link/hdlcframer.h>
#include <hdlc/link/hdlcprocessor.h>
#include <hdlc/link/hdlcsettings.h>
#include <interface/datachannel.h>
#include <ptlib/tsamutex.h>

#include <memory>
#include <mutex>

class CHdlcChannel : public CDataChannel {
  PCLASSINFO(CHdlcChannel, CDataChannel);

 public:
  explicit CHdlcChannel(CDataConnection* connection = nullptr, const HdlcLinkSettings& settings = HdlcLinkSettings());
  ~CHdlcChannel() override;

  bool Create() override;
  void Destroy() override;
  bool Open(const PString& first, const PString& second) override;
  void Close() override;
  void SetNetworkTimeout(int readPeriods) override;
  /// One I-frame: the length, or -1 (no framer, or the message is too long
  /// for the packetizer once stuffed).
  int Send(const BYTE* bytes, int length) override;
  /// The peer's SABME is handled inside the link: nothing to do.
  void OnReset() override;

  virtual CHdlcProcessor* CreateProcessor(CPacketizer& packetizer, CHdlcFramer& framer);
  virtual CHdlcFramer* CreateFramer(CPacketizer& packetizer, CDataChannel* channel);

  CHdlcFramer* GetFramer() const { return m_framer.get(); }
  CHdlcProcessor* GetProcessor() const { return m_processor.get(); }
  const HdlcLinkSettings& GetLinkSettings() const { return m_settings; }

 protected:
  const HdlcLinkSettings m_settings;
  std::unique_ptr<CHdlcFramer> m_framer;
  std::unique_ptr<CHdlcProcessor> m_processor;  // uses the framer: goes first
  TsaMutex m_openMutex;  // serialises Open and Close
  bool m_started TSA_GUARDED_BY(m_openMutex) = false;
};
