// The demo's media server: an EchoMediaServer whose calls carry the fake
// server (XambServer), accepting encrypted calls under the media key of the
// caller's source call number (CallKey of the secret the log-in peer
// shares).
//
// The server's script is the standard one without partitions, with
// preferences "dname=<display name>;codec=<codec family>", channel 300
// configured on port 0 of the trunk host's interface in each direction
// (log-in "line1", password "line-Pa55:w0rd"), channel 301 on output
// port 1 (log-in and password outside ASCII, below), both channels
// available to the user, and, when a matrix address is given, the matrix
// controller's address and credentials as the alternative credentials.
// Beyond the standard answers it echoes a chat message back to the panel as
// if from its addressee, and after each answer to the conference list,
// once the contact list has been answered on the same call too, it pushes
// a participant change, a status change, a chat message and an invitation
// from the demo contact (so the contact is listed before its news).
#pragma once

#include <peers/echoMediaServer.h>
#include <peers/xambServer.h>

#include <ptlib/tsamutex.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace peers {

struct MediaPeerSettings {
  std::string secret;  // shared with the log-in peer
  std::string displayName = "Demo Operator";
  std::string codecFamily = "SpeexWide";
  std::string matrixAddress;  // "a.b.c.d:port"; empty: no matrix credentials
  std::string matrixUser;
  std::string matrixPassword;
  PIPSocket::Address listenAddress = PIPSocket::Address::GetAny();
  HdlcLinkSettings link;
  unsigned jitterMinimum = EchoMediaServer::kDefaultJitterMinimum;  // ms each echoed payload is held
};

class MediaPeer {
 public:
  // The demo contact the pushes come from (the standard script's contact).
  static constexpr uint32_t kContactId = 8;
  static constexpr uint64_t kContactAddress = 0x0001000200030005ull;
  // The conferences: "Studio" with talk and listen (the pushes and the
  // invitation are about it), and "Announce" with talk only, on which the
  // panel keeps the key from listening.
  static constexpr uint64_t kConferenceId = 42;
  static constexpr uint64_t kTalkOnlyConferenceId = 43;
  static constexpr const char* kWelcome = "Welcome to the demo";
  // Channel 301's account at the log-in server (UTF-8: U+00FC, U+2014 and
  // U+1F600 in both).
  static constexpr const char* kSecondChannelUser = "Kanal\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";
  static constexpr const char* kSecondChannelPassword = "kanal-Pa55\xE2\x80\x94\xC3\xBC\xF0\x9F\x98\x80";

  explicit MediaPeer(const MediaPeerSettings& settings);
  bool Start();
  WORD Port() const { return m_media.Port(); }

  XambServer& Server() { return *m_server; }
  EchoMediaServer& Media() { return m_media; }

  static LoginScript Script(const MediaPeerSettings& settings);

 private:
  // What a call's panel has been answered: the news is due after the
  // conference list, once the contact list has been answered too.
  struct ListsAnswered {
    bool contacts = false;
    bool newsDue = false;
  };
  // Records an answer on the call with this token; true when the news is to
  // be pushed now.
  bool Answered(const std::string& token, bool conferences);

  TsaMutex m_listsLock;
  std::map<std::string, ListsAnswered> m_lists TSA_GUARDED_BY(m_listsLock);  // by call token
  XambServer* m_server;  // owned by the media server
  EchoMediaServer m_media;
};

}  // namespace peers
