// The data connection of one IAX2 call: its channel runs the HDLC link over
// the call's panel-data streams, and a lost link (silence, a set-up that
// fails, a recovery past its limit) clears the call unless the call is
// already ending. The protocol connections derive from it.
#pragma once

#include <hdlc/link/hdlcsettings.h>
#include <interface/dataconnection.h>

#include <ptlib/safecoll.h>

class XambIAX2Connection;
class Iax2DataEndpoint;

class Iax2DataConnection : public CDataConnection {
  PCLASSINFO(Iax2DataConnection, CDataConnection);

 public:
  /// The IAX2 connection is held by safe reference for the data
  /// connection's life.
  Iax2DataConnection(Iax2DataEndpoint& endpoint, const PString& token, XambIAX2Connection& connection);
  ~Iax2DataConnection() override;

  CDataChannel* CreateChannel() override;
  void OnDisconnected() override;

  const PSafePtr<XambIAX2Connection>& GetIax2Connection() const { return m_iax2Connection; }
  const HdlcLinkSettings& GetLinkSettings() const { return m_linkSettings; }

 protected:
  PSafePtr<XambIAX2Connection> m_iax2Connection;
  const HdlcLinkSettings m_linkSettings;
};
