// The OPAL connection of one IAX2 call: translates OPAL's requests into
// requests of its call processor and the processor's events into OPAL
// callbacks; creates the call's audio and panel-data media streams and
// holds the codec negotiation (local and remote format lists).
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2CallHost.h>
#include <iax2/calls/iax2JitterBuffer.h>

#include <opal/connection.h>
#include <opal/mediafmt.h>

#include <ptlib/mutex.h>
#include <ptlib/thread.h>

#include <memory>
#include <vector>

class XambIAX2EndPoint;
class XambIAX2ConnectionProcessor;
class XambIAX2DataMediaStream;
class AuthenticationData;
class EncryptionInfo;

// The settings of one outgoing call a caller may hand SetUpCall as its
// userData (two 32-bit words). The connection reads the record once, while
// it is made; the caller owns it and keeps it alive until SetUpCall returns.
struct XambIAX2CallUserData {
  int32_t reserved = 0;  // not read by the call layer
  int32_t noResponseTimeout = 60;  // seconds
};

class XambIAX2Connection : public OpalConnection, public XambIAX2CallEvents, public XambIAX2AudioSinkOwner {
  PCLASSINFO(XambIAX2Connection, OpalConnection);

 public:
  XambIAX2Connection(OpalCall& call, XambIAX2EndPoint& endpoint, const PString& token, void* userData,
                     const PString& remoteParty);
  ~XambIAX2Connection() override;

  // ---- added operations
  virtual void Initialise(AuthenticationData* authenticationData, EncryptionInfo* encryptionInfo);
  virtual XambIAX2ConnectionProcessor* CreateConnectionProcessor(XambIAX2EndPoint& endpoint);
  void OnCallStatistics(int kind, XambIAX2ConnectionProcessor* processor) override;
  void OnSetUp() override;
  int GetLossProtectionLevel() override;
  void SetAudioSink(XambIAX2AudioSink* sink) override;
  void RemoveAudioSink(XambIAX2AudioSink* sink) override;
  // Run by the clear thread, which holds a safe reference to this connection.
  PDECLARE_NOTIFIER(PThread, XambIAX2Connection, OnClearCallThread);

  // ---- OpalConnection
  bool OnIncomingConnection() override;
  bool SetUpConnection() override;
  void OnAlerting() override;
  bool SetAlerting(const PString& calleeName, bool withMedia) override;
  void AnsweringCall(AnswerCallResponse response) override;
  bool SetConnected() override;
  void OnConnected() override;
  void OnEstablished() override;
  void Release(CallEndReason reason = EndedByLocalUser) override;
  void OnReleased() override;
  OpalMediaFormatList GetMediaFormats() const override;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource) override;
  bool OnOpenMediaStream(OpalMediaStream& stream) override;
  void OnClosedMediaStream(const OpalMediaStream& stream) override;
  bool SendUserInputString(const PString& value) override;
  bool SendUserInputTone(char tone, unsigned duration = 0) override;
  // Sets the end reason, queues a HANGUP cause and clears the call on a
  // thread of its own; never waits.
  void ClearCall(CallEndReason reason = EndedByLocalUser) override;

  // ---- frames from the endpoint (receiver thread)
  // A received frame, decrypted and parsed by the endpoint (null when it
  // did not decrypt or parse, which the call counts as corrupt).
  void IncomingEthernetFrame(std::unique_ptr<XambIAX2Frame> frame);

  // ---- media and data path
  XambIAX2DataMediaStream* GetDataMediaStream(bool source);
  // The same stream as a shared reference that outlives the connection
  // (its reads fail once the call is gone).
  std::shared_ptr<XambIAX2DataMediaStream> GetDataMediaStreamRef(bool source);
  void PutSoundPacketToNetwork(std::unique_ptr<PBYTEArray> packet);
  XambIAX2ConnectionProcessor* GetProcessor() const { return processor.get(); }
  XambIAX2EndPoint& GetIAX2EndPoint() const { return iax2Endpoint; }
  PString GetCallToken() const;
  void StartClearCallThread(int reason) override;
  void OnKeyRadio() override;
  void OnDataFrameQueued() override;
  void OnUnkeyRadio() override;
  int GetNoResponseTimeout() const { return noResponseTimeout; }

  // ---- codec negotiation
  void BuildRemoteCapabilityTable(unsigned capability, unsigned format, unsigned samplingRate, unsigned frameSize,
                                  unsigned frameTime, unsigned framesPerPacket) override;
  void AddRemoteCodecsFromBits(unsigned capability, unsigned format);
  uint16_t ChooseCodec() override;
  uint16_t GetPreferredCodec() override;
  uint16_t GetSupportedCodecs() override;
  XambIAX2FormatInfo GetSelectedFormatInfo() const override;
  XambIAX2FormatInfo GetFirstLocalFormatInfo() const override;
  /// Sets "Tx Frames Per Packet" of the first format of the ordered codec
  /// list (the call's codec); false when the list is empty.
  bool SetFirstLocalFormatFramesPerPacket(unsigned framesPerPacket);
  OpalMediaFormatList GetLocalFormats() const;
  OpalMediaFormatList GetRemoteFormats() const;
  OpalMediaFormat GetSelectedFormat() const;

 protected:
  // ---- XambIAX2CallEvents
  int AskAnswerCall(const PString& callerName) override;
  void ReleaseCall(int reason) override;
  void ClearCallWithHangup(int reason) override;
  bool HasEndReason() const override;
  PString GetPartyTextForNew() const override;
  PString GetRemotePartyForLog() const override;
  bool IsOriginatingCall() const override { return IsOriginating(); }
  void OnUserInputTone(char tone, int duration) override;
  void PauseMediaStreams(bool pause) override;

  void UpdateRemotePartyTexts();
  // Starts the auto-deleting clear thread holding a safe reference to this
  // connection; false (no thread) when the connection is being removed.
  bool StartClearCallThread(int reason, const char* threadName);
  static XambIAX2FormatInfo InfoOf(const OpalMediaFormat& format);

  XambIAX2EndPoint& iax2Endpoint;
  mutable PMutex formatMutex;
  OpalMediaFormatList remoteFormats TSA_GUARDED_BY(formatMutex);
  OpalMediaFormatList localFormats TSA_GUARDED_BY(formatMutex);
  std::unique_ptr<OpalMediaFormat> selectedFormat TSA_GUARDED_BY(formatMutex);
  std::unique_ptr<XambIAX2ConnectionProcessor> processor;
  PString remotePartyText;  // the party text the NEW is addressed with
  int noResponseTimeout;

  mutable PMutex dataStreamMutex;
  std::shared_ptr<XambIAX2DataMediaStream> dataSourceStream TSA_GUARDED_BY(dataStreamMutex);
  std::shared_ptr<XambIAX2DataMediaStream> dataSinkStream TSA_GUARDED_BY(dataStreamMutex);
  // Data streams replaced by a later open: kept open until the connection
  // goes, since the data path may still read or write through them.
  std::vector<std::shared_ptr<XambIAX2DataMediaStream>> retiredDataStreams;
};
