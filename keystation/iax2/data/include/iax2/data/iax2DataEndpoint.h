// The data endpoint bound to IAX2 calls: when the media engine reports a
// call established it creates, opens and registers the call's data
// connection (if CreateConnection makes one); when the call is released it
// disconnects, closes and removes it.
//
// The default CreateConnection makes an Iax2DataConnection for every call;
// an application makes them only for the call kinds that carry a panel data
// channel, since a call whose peer never answers the link set-up is cleared.
#pragma once

#include <hdlc/link/hdlcsettings.h>
#include <interface/dataendpoint.h>
#include <ptlib/tsamutex.h>

#include <mutex>

class XambIAX2Connection;

class Iax2DataEndpoint : public CDataEndPoint {
  PCLASSINFO(Iax2DataEndpoint, CDataEndPoint);

 public:
  explicit Iax2DataEndpoint(const HdlcLinkSettings& settings = HdlcLinkSettings());
  ~Iax2DataEndpoint() override;

  /// An Iax2DataConnection when call is an IAX2 connection, else none.
  CDataConnection* CreateConnection(const PString& token, OpalConnection* call) override;

  virtual void OnEstablished(XambIAX2Connection* connection);
  virtual void OnReleased(XambIAX2Connection* connection);

  /// Link timers of the connections made from now on.
  void SetLinkSettings(const HdlcLinkSettings& settings);
  HdlcLinkSettings GetLinkSettings() const;

 private:
  mutable TsaMutex m_settingsMutex;
  HdlcLinkSettings m_settings TSA_GUARDED_BY(m_settingsMutex);
};
