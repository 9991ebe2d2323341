// The trunk host's server: a router participants sit behind, with its id,
// its host and port (from an address text "host" or "host:port"), its IVP
// address and its name. A trunk host server is never marked.
#pragma once

#include <trunkhost/presence/ivpServer.h>

#include <message/ivpAddress.h>

#include <ptlib/pstring.h>

#include <cstdint>

class CTrunkhostServer : public CIvpServer {
  PCLASSINFO(CTrunkhostServer, CIvpServer);

 public:
  // The port a server address text without one stands for.
  static constexpr uint16_t kDefaultPort = 6001;

  // The address text is split at ":", empty fields dropped: the first field
  // is the host, the second, when there is one, the port in decimal. A
  // port that is not a number from 1 to 65535 is logged and the default
  // port used.
  CTrunkhostServer(uint64_t id, const PString& addressText, const IVPAddress& address, const PString& name);
  // A search key: only the address.
  explicit CTrunkhostServer(const IVPAddress& address);
  // Logs the host at level 16.
  ~CTrunkhostServer() override;

  PString GetName() const override { return m_name; }
  uint64_t GetId() const override { return m_id; }
  PString GetIPAddress() const override { return m_ipAddress; }
  uint16_t GetPort() const override { return m_port; }
  IVPAddress GetIVPAddress() const override { return m_ivpAddress; }
  void SetIVPAddress(const IVPAddress& address) override { m_ivpAddress = address; }
  uint32_t IsMarked() const override { return m_marked; }

 private:
  uint64_t m_id = 0;
  PString m_ipAddress;
  uint16_t m_port = kDefaultPort;
  IVPAddress m_ivpAddress;
  PString m_name;
  const uint32_t m_marked = 0;
};
