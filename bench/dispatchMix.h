// The panel's server-message mix for the dispatch benchmarks: list items of
// 20 (a 7002 contact, a 9002 conference, a 22022 channel configuration) and
// 9505 echoes as the data link delivers them, and a panel endpoint whose
// callbacks consume their arguments.
#pragma once

#include <iax2/data/iax2DataEndpoint.h>
#include <message/ivpDataFrame.h>
#include <message/kxMessages.h>
#include <xamb/xambProtocol.h>

#include <vector>

namespace dispatchmix {

// What the callbacks consume, so no work is optimised away.
inline size_t g_sink = 0;

class ConsumingEndpoint : public Iax2DataEndpoint {
 public:
  void OnReceiveContact(const PString& token, int, uint32_t id, uint32_t group, int status, uint64_t address,
                        const PString& entry, int seq, int total) override
  {
    g_sink += token.GetLength() + id + group + size_t(status) + address + entry.GetLength() + size_t(seq + total);
  }
  void OnReceiveConf(const PString&, uint64_t id, const PString& name, const PString& keyName, int ifb, int permission,
                     int seq, int total) override
  {
    g_sink += id + name.GetLength() + keyName.GetLength() + size_t(ifb + permission + seq + total);
  }
  void OnReceiveChannelConfiguration(const PString&, int, uint32_t id, const PString& login, const PString& password,
                                     const PString& name, const PString& key, int direction, int port, int autoConnect,
                                     int, int) override
  {
    g_sink += id + login.GetLength() + password.GetLength() + name.GetLength() + key.GetLength() +
        size_t(direction + port + autoConnect);
  }
  void OnReceiveConfUpdate(const PString&, uint64_t conference, uint32_t state) override
  {
    g_sink += conference + state;
  }
};

inline PBYTEArray FrameOf(const CKxMessage& message, int seq, int total)
{
  PBYTEArray bytes = message.GetData();
  bytes[2] = BYTE(seq);
  bytes[3] = BYTE(total);
  IVP_DataFrame frame(bytes);
  frame.SetSourceAddress(IVPAddress(xamb::kServerAddress));
  frame.SetDestinationAddress(IVPAddress(0x0001000200030004ull));
  return frame;
}

// Entries of lists of 20, and echoes: one of each kind in turn.
inline std::vector<PBYTEArray> Mix()
{
  std::vector<PBYTEArray> mix;
  for (int i = 1; i <= 20; ++i) {
    mix.push_back(FrameOf(CKxMsgStr(xamb::CMD_CONTACT_LIST,
                                    "id=" + PString(PString::Signed, 100 + i) +
                                        ";uname=user;keyname=USR;cgid=5;ivp=1:2:3:5;status=4;mode=0"),
                          i, 20));
    mix.push_back(FrameOf(CKxMsgComponent(xamb::CMD_CONF_LIST, uint32_t(200 + i),
                                          "name=Studio;keyname=ST;ifb=0;permissions=2;desc=Studio A", "talk"),
                          i, 20));
    mix.push_back(FrameOf(CKxMsgComponent(xamb::CMD_CHANNEL_CONFIGURATION_LIST, uint32_t(300 + i),
                                          "loginName=line1;loginPassword=pw;displayName=Line 1;keyname=L1;direction=3;"
                                          "portIndex=0;autoConnect=1",
                                          "cfg"),
                          i, 20));
    mix.push_back(FrameOf(CKxMsg8_4(xamb::CMD_UPDATE_CONF_STATUS_OK, uint64_t(200 + i), 2), 1, 1));
  }
  return mix;
}

}  // namespace dispatchmix
