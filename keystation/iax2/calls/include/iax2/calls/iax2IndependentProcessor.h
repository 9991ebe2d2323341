// The processor of full frames that belong to no call: status queries (PING,
// LAGRQ) without a destination call, and the registration exchange.
//
// The panel never registers, so a registration challenge (REGAUTH) is only
// answered when it comes from the address and port of a live call's peer,
// and only with the MD5 method; the plain-text password is never sent. A
// challenge that cannot be answered (no password, no challenge, or an MD5
// digest that cannot be computed) gets a REGREJ.
#pragma once

#include <ptlib/threadsafety.h>

#include <iax2/calls/iax2Processor.h>

#include <basekit/fcTimer.h>

#include <ptlib/mutex.h>

class XambIAX2IndependentProcessor : public XambIAX2Processor {
  PCLASSINFO(XambIAX2IndependentProcessor, XambIAX2Processor);

 public:
  explicit XambIAX2IndependentProcessor(XambIAX2ProcessorHost& endpoint,
                                        const PTimeInterval& registrationTimeout = PTimeInterval(10000));
  ~XambIAX2IndependentProcessor() override;

  static bool IsStatusQueryFrame(XambIAX2Frame* frame);
  static bool IsRegistrationFrame(XambIAX2Frame* frame);

  bool ProcessIncomingIAXFrame(std::unique_ptr<XambIAX2Frame> frame) override;
  void SendAckFrame(XambIAX2FullFrame* inReplyTo) override;
  void TransmitFrameNow(std::unique_ptr<XambIAX2Frame> frame) override;
  void ProcessLists() override;
  bool Authenticate(XambIAX2FullFrameProtocol* reply);

  PDECLARE_NOTIFIER(FCTimer, XambIAX2IndependentProcessor, OnRegistrationTimeout);

  bool IsRegistrationTimerRunning() const { return registrationTimer.IsRunning(); }

 protected:
  void ProcessNetworkFrame(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdRegReq(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdRegAuth(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdRegAck(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdRegRej(XambIAX2FullFrameProtocol* frame);
  void ProcessIaxCmdRegRel(XambIAX2FullFrameProtocol* frame);
  void DoUnRegister() TSA_REQUIRES(registrationMutex);

  PMutex registrationMutex;
  FCTimer registrationTimer;
  PTimeInterval registrationTimeout;
  int32_t unregisterRequested TSA_GUARDED_BY(registrationMutex);
};
