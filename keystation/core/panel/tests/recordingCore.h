// A core object that records the operations the data endpoint and the UI
// manager call, as "Name(arg,arg,...)".
#pragma once

#include "coreRecorders.h"

#include <sstream>

namespace paneltest {

// FormatArg is an overload set that turns one argument into the text of a log line. On an equally
// good match a plain overload wins over the template further down, so a type listed here gets its
// own form and other types are streamed as they are. The overloads must stay above Call: for
// built-in types the template finds just those declared before it. Texts are written without
// quotes or escapes, so a comma inside a text reads like a separator.
inline void FormatArg(std::ostream& out, const PString& v)
{
  out << std::string(v);
}
// A stream writes an unsigned char as a character. The cast gives its number instead: 65 is logged
// as "65" and not as "A", and 0 adds no NUL byte to the line.
inline void FormatArg(std::ostream& out, unsigned char v)
{
  out << unsigned(v);
}
// Just the presence of the UTF-16 text is logged, so a test can tell null from not null but can't
// compare the content through the log.
inline void FormatArg(std::ostream& out, const char16_t* v)
{
  out << (v != nullptr ? "text" : "null");
}
// Streaming this pointer would read it as a NUL-terminated string, and a byte buffer need not have
// an end mark. The pointer is therefore tested and not followed.
inline void FormatArg(std::ostream& out, const unsigned char* v)
{
  out << (v != nullptr ? "bytes" : "null");
}
// The fallback needs an operator<< for the type. Without boolalpha a bool comes out as 1 or 0, and
// the expected lines have to be written that way.
template <class T>
void FormatArg(std::ostream& out, const T& v)
{
  out << v;
}

// Builds one log line, for example "SetVolume(tok,3,40)" from the name and the arguments "tok", 3
// and 40. With no arguments the fold is empty and the result is "Name()".
template <class... Args>
std::string Call(const char* name, const Args&... args)
{
  std::ostringstream out;
  out << name << "(";
  // Set until the first argument is written, so that a comma goes before each later one and none
  // before the first. The comma fold runs from left to right, which keeps the arguments in the
  // order given.
  bool first = true;
  ((out << (first ? "" : ","), FormatArg(out, args), first = false), ...);
  out << ")";
  return out.str();
}

// The overrides log the call in place of the base's work and none of them calls the base, so state
// that CSoftPanel would change in them stays as it was. Methods that aren't overridden here still
// run the real core's code.
class RecordingCore : public CSoftPanel {
 public:
  // The setup is moved on to the base. The log is kept by reference, so it must outlive this
  // object.
  RecordingCore(CSoftPanelSetup setup, CallLog& log) : CSoftPanel(std::move(setup)), m_log(log) {}

  // The answer of GetQntDataToken, empty until a test sets it. It has no lock, so set it while no
  // other thread is asking.
  PString qntDataToken;
  // The answer of GetIdleTime, handed out unchanged.
  unsigned long idleMs = 0;

  // These two questions are answered from the fields and leave no line in the log, so asking them
  // doesn't disturb a comparison of the recorded calls.
  PString GetQntDataToken() const override { return qntDataToken; }
  unsigned long GetIdleTime() override { return idleMs; }

// Makes one void override that logs its own name and the listed arguments. The parameter list
// stands in parentheses so that its commas don't split the macro's arguments; what follows it are
// the values to log, in order. Since each is marked override, a signature changed in CSoftPanel
// stops the build here instead of leaving a method that is no longer called.
#define KS_RECORD(name, params, ...)     \
  void name params override              \
  {                                      \
    m_log.Add(Call(#name, __VA_ARGS__)); \
  }
  // Overloads share a name in the log and differ by their arguments alone: the short ReceiveConf
  // gives "ReceiveConf(tok,0)", the long one a line with eight values. Several enum arguments are
  // cast to int so that the line holds their number. QntHandleNetworkConfigurationData logs 1 or 0
  // for whether it got data.
  KS_RECORD(SetDialStopped, (const PString& t), t)
  KS_RECORD(SetDialStarted, (const PString& t), t)
  KS_RECORD(SetVolume, (const PString& t, int a, int b), t, a, b)
  KS_RECORD(SetConnected, (const PString& t), t)
  KS_RECORD(HangupCurrentCall, (const PString& t), t)
  KS_RECORD(ReceivePartition, (const PString& t, int c), t, c)
  KS_RECORD(ReceivePartition, (const PString& t, uint32_t i, const PString& n, const PString& d, int s, int total), t,
            i, n, d, s, total)
  KS_RECORD(ReceiveRole, (const PString& t, int c), t, c)
  KS_RECORD(ReceiveRole, (const PString& t, uint32_t i, const PString& n, const PString& d, int s, int total), t, i, n,
            d, s, total)
  KS_RECORD(ReceiveConf, (const PString& t, int n), t, n)
  KS_RECORD(ReceiveConf, (const PString& t, uint64_t id, PString n, PString s, int ifb, int p, int i, int total), t, id,
            n, s, ifb, p, i, total)
  KS_RECORD(ReceiveContactGroup, (const PString& t, int n), t, n)
  KS_RECORD(ReceiveContactGroup, (const PString& t, int ty, uint32_t g, PString n, int s, int total), t, ty, g, n, s,
            total)
  KS_RECORD(ReceiveContact, (const PString& t, int n), t, n)
  KS_RECORD(ReceiveContact,
            (const PString& t, int ty, uint32_t c, uint32_t g, int st, uint64_t a, PString e, int s, int total), t, ty,
            c, g, st, a, e, s, total)
  KS_RECORD(ReceiveConfUpdate, (const PString& t, uint64_t id, int st), t, id, st)
  KS_RECORD(ReceiveDialExtensionResponse, (const PString& t, int n), t, n)
  KS_RECORD(ReceiveContactFound, (const PString& t, int u, PString n, PString f, int s, int total), t, u, n, f, s,
            total)
  KS_RECORD(ivpResponse, (const PString& t, int c, int r), t, c, r)
  KS_RECORD(ReceiveStatusUpdate, (const PString& t, uint32_t c, int st, uint64_t a, int k, int s, int total), t, c, st,
            a, k, s, total)
  KS_RECORD(ReceiveAuthentication, (const PString& t, uint64_t a, uint64_t u, int x, int y), t, a, u, x, y)
  KS_RECORD(ReceiveInvite, (const PString& t, int c, PString n, uint64_t id, uint64_t a, int s, int total), t, c, n, id,
            a, s, total)
  KS_RECORD(ReceiveChatMsg, (const PString& t, uint32_t c, PString f, PString m, uint64_t a, int s, int total), t, c, f,
            m, a, s, total)
  KS_RECORD(ReceivePreferences, (const PString& t, PString p), t, p)
  KS_RECORD(ReceiveForceDisconnect, (const PString& t, PString r, PString p), t, r, p)
  KS_RECORD(ReceiveConfParticipant,
            (const PString& t, int ty, uint64_t id, uint64_t c, int st, PString n, int i, int total), t, ty, id, c, st,
            n, i, total)
  KS_RECORD(ReceiveChangePw, (const PString& t, CDataConnection::ResponseResult r), t, static_cast<int>(r))
  KS_RECORD(ReceiveContactICMode, (const PString& t, uint32_t c, int m, int s, int total), t, c, m, s, total)
  KS_RECORD(ReceiveContactIFBMode, (const PString& t, uint32_t c, int m, int s, int total), t, c, m, s, total)
  KS_RECORD(ReceiveAltCredentials,
            (const PString& t, int c, PString a, PString u, PString p, PString e, int s1, int s2), t, c, a, u, p, e, s1,
            s2)
  KS_RECORD(ReceiveChannelStatus,
            (const PString& t, uint32_t c, int st, uint64_t a, uint32_t m, PString n, int i, int o, int s, int total),
            t, c, st, a, m, n, i, o, s, total)
  KS_RECORD(ReceiveAvailableChannel,
            (const PString& t, int mc, uint32_t c, PString d, int st, uint32_t m, PString n, PString e, int s,
             int total),
            t, mc, c, d, st, m, n, e, s, total)
  KS_RECORD(ReceiveObservedChannel,
            (const PString& t, int mc, uint32_t c, PString d, PString k, FCGlobals::permission_t p, int st, uint64_t a,
             uint32_t m, PString n, int i, int o, int s, int total),
            t, mc, c, d, k, static_cast<int>(p), st, a, m, n, i, o, s, total)
  KS_RECORD(ReceiveChannelConf,
            (const PString& t, int op, uint32_t c, uint64_t id, PString n, FCGlobals::permission_t p, int s, int total),
            t, op, c, id, n, static_cast<int>(p), s, total)
  KS_RECORD(ReceiveChannelConfigurationDeleted, (const PString& t, int p, int d), t, p, d)
  KS_RECORD(ReceiveChannelConfiguration,
            (const PString& t, int mc, uint32_t c, PString l, PString pw, PString d, PString x, int dir, int pi, int ac,
             int s, int total),
            t, mc, c, l, pw, d, x, dir, pi, ac, s, total)
  KS_RECORD(QntHandleNetworkConfigurationData, (const QntNetworkConfigurationData* d), d != nullptr)
  KS_RECORD(QntHandleTextDataUnicode, (int k, PString t), k, t)
  KS_RECORD(QntHandleTextDataUnicode, (int k, const char16_t* t, unsigned char l), k, t, l)
  KS_RECORD(QntHandleIndicationData,
            (unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned char e, unsigned char f), a,
            b, c, d, e, f)
  KS_RECORD(QntHandleMultiPotPos,
            (unsigned char a, unsigned char b, unsigned char c, unsigned char d, const unsigned char* p), a, b, c, d, p)
  // Requests of the UI manager's first group (a selection of each kind).
  KS_RECORD(RequestConfList, (const PString& t), t)
  KS_RECORD(SetStatusChanged, (const PString& t, int k, int r, int v, PString p), t, k, r, v, p)
  KS_RECORD(SetVolumeChanged, (const PString& t, int l, int v), t, l, v)
  KS_RECORD(ReloadSoundDevice, (const PString& t), t)
  KS_RECORD(PlayNotification, (const PString& s), s)
  KS_RECORD(LogOffIVR, (const PString& t, int r), t, r)
  KS_RECORD(SetStatus, (const PString& t, FCGlobals::clienttype_t c, int s), t, static_cast<int>(c), s)
  KS_RECORD(SetIFBMode, (int m), m)
  KS_RECORD(SetConfUpdate, (const PString& t, uint64_t id, int s), t, id, s)
  KS_RECORD(GetChannelConferences, (uint32_t c), c)
  KS_RECORD(StartRingCall, (const PString& d, int b), d, b)
  KS_RECORD(ConnectPort, (int a, int b, int c, int d), a, b, c, d)
#undef KS_RECORD
  PString Login2IVR(PString u, PString p, int f) override
  {
    // Logged before the fixed answer "IVR" is returned, which doesn't depend on the arguments.
    m_log.Add(Call("Login2IVR", u, p, f));
    return "IVR";
  }
  int DisconnectChannelConnections(uint32_t c) override
  {
    // The answer is 1 for whatever channel is named.
    m_log.Add(Call("DisconnectChannelConnections", c));
    return 1;
  }
  int CreateChannelConnection(uint32_t c, PString l, PString p, PString s, int sp, PString m, int mp) override
  {
    // The fixed answer 7 differs from the 1 of DisconnectChannelConnections, so a caller's use of
    // it can be told apart.
    m_log.Add(Call("CreateChannelConnection", c, l, p, s, sp, m, mp));
    return 7;
  }
  bool SetLocalMute(const PString& t, bool m, int i) override
  {
    // Answers false whether muting or unmuting was asked for; true and 1 are logged as
    // "SetLocalMute(tok,1,1)".
    m_log.Add(Call("SetLocalMute", t, m, i));
    return false;
  }
  bool SetLocalGainChanged(const PString& t, int g, bool i) override
  {
    // Answers true and keeps no gain, so the log line is the sole trace of the value.
    m_log.Add(Call("SetLocalGainChanged", t, g, i));
    return true;
  }

 private:
  // Not owned; it belongs to whoever made the core.
  CallLog& m_log;
};

}  // namespace paneltest
