// The GUI callbacks of CPanelUI as events, shared by the GUI stand-ins.
//
// TPanelUIAdapter<Gui> overrides every callback of CPanelUI once and hands
// it on as Gui::Handle(event, arguments...), where the event is the empty
// type of the panelevent namespace named like the callback (overloads of a
// callback share it) and carrying that name as text. A GUI writes a Handle
// for each event it treats in its own way and may answer the rest with one
// template (the recording GUI records every event alike); an event a GUI has
// no Handle for does not compile. The adapter adds no state and no locking:
// each Handle runs on the thread that made the callback.
#pragma once

#include <panelmodel/panelui.h>

#include <cstdint>

namespace panelevent {
// clang-format off
struct OnCreateKey { static constexpr const char* kName = "OnCreateKey"; };
// Each event is an empty tag: its type picks the Handle overload at compile time, and kName can be
// read from the type without an object. The text is a separate literal, so renaming a struct
// leaves the old text in place unless both are changed. A new callback needs a struct here and a
// matching override in the adapter.
struct OnUpdateVolume { static constexpr const char* kName = "OnUpdateVolume"; };
struct OnUpdateWidget { static constexpr const char* kName = "OnUpdateWidget"; };
struct OnRcvUpdateConf { static constexpr const char* kName = "OnRcvUpdateConf"; };
struct OnClearedCall { static constexpr const char* kName = "OnClearedCall"; };
struct OnDialStopped { static constexpr const char* kName = "OnDialStopped"; };
struct OnDialStarted { static constexpr const char* kName = "OnDialStarted"; };
// OnStopDial and OnDialStopped both carry a token and nothing else, so the event type is all that
// tells a Handle which of the two happened.
struct OnStopDial { static constexpr const char* kName = "OnStopDial"; };
struct OnPanelTypeRequest { static constexpr const char* kName = "OnPanelTypeRequest"; };
struct OnConnected { static constexpr const char* kName = "OnConnected"; };
struct OnDisconnecting { static constexpr const char* kName = "OnDisconnecting"; };
struct OnMatriceReset { static constexpr const char* kName = "OnMatriceReset"; };
// One tag serves two callbacks, the bare count and the full conference entry. Their Handles differ
// by argument list: two arguments after the event against seven.
struct OnReceiveConf { static constexpr const char* kName = "OnReceiveConf"; };
struct OnReceiveConfUpdate { static constexpr const char* kName = "OnReceiveConfUpdate"; };
struct OnReceiveConfParticipant { static constexpr const char* kName = "OnReceiveConfParticipant"; };
struct OnReceiveDialExtensionResponse { static constexpr const char* kName = "OnReceiveDialExtensionResponse"; };
struct OnReceiveContactGroup { static constexpr const char* kName = "OnReceiveContactGroup"; };
struct OnReceiveContact { static constexpr const char* kName = "OnReceiveContact"; };
struct OnReceiveContactFound { static constexpr const char* kName = "OnReceiveContactFound"; };
struct OnReceiveResponse { static constexpr const char* kName = "OnReceiveResponse"; };
struct OnReceiveStatusUpdate { static constexpr const char* kName = "OnReceiveStatusUpdate"; };
struct OnReceiveContactICMode { static constexpr const char* kName = "OnReceiveContactICMode"; };
struct OnReceiveAuthentication { static constexpr const char* kName = "OnReceiveAuthentication"; };
struct OnReceiveInvite { static constexpr const char* kName = "OnReceiveInvite"; };
struct OnReceiveChatMsg { static constexpr const char* kName = "OnReceiveChatMsg"; };
struct OnReceiveUnknownConfStatus { static constexpr const char* kName = "OnReceiveUnknownConfStatus"; };
struct OnAudioDeviceIssue { static constexpr const char* kName = "OnAudioDeviceIssue"; };
struct OnReceiveErrorMessage { static constexpr const char* kName = "OnReceiveErrorMessage"; };
struct OnContactTalking { static constexpr const char* kName = "OnContactTalking"; };
struct OnContactListening { static constexpr const char* kName = "OnContactListening"; };
struct OnReceivePreferences { static constexpr const char* kName = "OnReceivePreferences"; };
struct OnReceiveChangePw { static constexpr const char* kName = "OnReceiveChangePw"; };
struct OnReceiveAltCredentials { static constexpr const char* kName = "OnReceiveAltCredentials"; };
struct OnQntHandleTextDataUnicode { static constexpr const char* kName = "OnQntHandleTextDataUnicode"; };
struct OnQntHandleIndicationData { static constexpr const char* kName = "OnQntHandleIndicationData"; };
struct OnUnlatchQntButtons { static constexpr const char* kName = "OnUnlatchQntButtons"; };
struct OnReceiveIvrListener { static constexpr const char* kName = "OnReceiveIvrListener"; };
struct OnReceiveQntListener { static constexpr const char* kName = "OnReceiveQntListener"; };
struct OnReceiveChannelStatusUpdate { static constexpr const char* kName = "OnReceiveChannelStatusUpdate"; };
struct OnReceiveAvailableChannel { static constexpr const char* kName = "OnReceiveAvailableChannel"; };
struct OnReceiveChannelContact { static constexpr const char* kName = "OnReceiveChannelContact"; };
struct OnReceiveChannelConfiguration { static constexpr const char* kName = "OnReceiveChannelConfiguration"; };
struct OnReceiveChannelConference { static constexpr const char* kName = "OnReceiveChannelConference"; };
struct OnReceiveChannelConfigurationDeleted { static constexpr const char* kName = "OnReceiveChannelConfigurationDeleted"; };
struct OnReceiveTrunkhostStatus { static constexpr const char* kName = "OnReceiveTrunkhostStatus"; };
struct OnReceiveTrunkhostProcessStatus { static constexpr const char* kName = "OnReceiveTrunkhostProcessStatus"; };
struct OnReceiveInterfaceInfo { static constexpr const char* kName = "OnReceiveInterfaceInfo"; };
struct OnReceiveEnableInterface { static constexpr const char* kName = "OnReceiveEnableInterface"; };
struct OnAudioDetectionNotify { static constexpr const char* kName = "OnAudioDetectionNotify"; };
struct OnNewVersionAvailable { static constexpr const char* kName = "OnNewVersionAvailable"; };
struct OnReceiveLoginResult { static constexpr const char* kName = "OnReceiveLoginResult"; };
struct OnSetPortStatus { static constexpr const char* kName = "OnSetPortStatus"; };
struct OnAnybodyTalking { static constexpr const char* kName = "OnAnybodyTalking"; };
// clang-format on
}  // namespace panelevent

// Base for a GUI declared as class MyGui : public TPanelUIAdapter<MyGui>. A virtual call on
// CPanelUI lands here, and the Handle is then chosen at compile time among those of Gui, so one
// added in a class derived from Gui is not seen unless Gui's own is virtual. The Handles must be
// accessible from this base (public, or the adapter a friend) and take the event by value or const
// reference, since it is passed as a temporary. The override on each callback turns a signature
// that drifts from CPanelUI's into a compile error.
template <class Gui>
class TPanelUIAdapter : public CPanelUI {
 public:
  CKeyItem* OnCreateKey(uint64_t confId, PString name, PString shortName, FCGlobals::permission_t permission, int mode,
                        int isIFB) override
  {
    // The Handle's result becomes the callback's, so a Handle for OnCreateKey must return
    // something convertible to CKeyItem*; a catch-all template that returns void does not compile
    // here. The callbacks other than the two OnCreateKey overloads drop whatever their Handle
    // returns.
    return Self().Handle(panelevent::OnCreateKey{}, confId, name, shortName, permission, mode, isIFB);
  }
  CKeyItem* OnCreateKey(int key, PString text, FCGlobals::permission_t permission) override
  {
    // Shares its event with the overload above: three arguments follow the event instead of six,
    // and the first is an int key, not a 64-bit confId.
    return Self().Handle(panelevent::OnCreateKey{}, key, text, permission);
  }
  void OnUpdateVolume(PString const& token, int key, int volume) override
  {
    // token is the caller's own string, passed on by reference. A Handle that queues the event or
    // keeps the token after returning has to copy it.
    Self().Handle(panelevent::OnUpdateVolume{}, token, key, volume);
  }
  // The pointer goes on unchecked and is not kept here, so a null key would reach the Handle as
  // null.
  void OnUpdateWidget(CKeyItem* key) override { Self().Handle(panelevent::OnUpdateWidget{}, key); }
  void OnRcvUpdateConf(uint64_t confId, int value) override
  {
    // No token comes with this event, unlike OnReceiveConfUpdate, whose Handle gets a token, the
    // confId and an unsigned status.
    Self().Handle(panelevent::OnRcvUpdateConf{}, confId, value);
  }
  void OnClearedCall(PString const& token, int reason) override
  {
    Self().Handle(panelevent::OnClearedCall{}, token, reason);
  }
  void OnDialStopped(PString const& token) override { Self().Handle(panelevent::OnDialStopped{}, token); }
  void OnDialStarted(PString const& token) override { Self().Handle(panelevent::OnDialStarted{}, token); }
  void OnStopDial(PString const& token) override { Self().Handle(panelevent::OnStopDial{}, token); }
  void OnPanelTypeRequest(PString const& token) override { Self().Handle(panelevent::OnPanelTypeRequest{}, token); }
  void OnConnected(PString const& token) override { Self().Handle(panelevent::OnConnected{}, token); }
  void OnDisconnecting(PString const& token) override { Self().Handle(panelevent::OnDisconnecting{}, token); }
  void OnMatriceReset(PString const& token) override { Self().Handle(panelevent::OnMatriceReset{}, token); }
  void OnReceiveConf(PString const& token, int count) override
  {
    Self().Handle(panelevent::OnReceiveConf{}, token, count);
  }
  void OnReceiveConf(PString const& token, uint64_t confId, PString name, int isIFB, FCGlobals::permission_t permission,
                     int index, int count) override
  {
    // name is a by-value parameter, so it is passed on as a non-const lvalue. A catch-all template
    // taking Args&&... binds it as PString& and wins over a specific Handle that takes PString
    // const&. With Args const&... the two tie, and the specific, non-template Handle wins.
    Self().Handle(panelevent::OnReceiveConf{}, token, confId, name, isIFB, permission, index, count);
  }
  void OnReceiveConfUpdate(PString const& token, uint64_t confId, uint32_t status) override
  {
    // Arguments keep their declared types, here uint32_t for status. A specific Handle written
    // with int status needs a conversion, so a catch-all template that matches exactly is chosen
    // instead, with no compile error to show it.
    Self().Handle(panelevent::OnReceiveConfUpdate{}, token, confId, status);
  }
  void OnReceiveConfParticipant(PString const& token, ConfParticipantType type, uint64_t confId, uint64_t participantId,
                                int status, PString name, int seq, int total) override
  {
    // confId comes before participantId and both are uint64_t: a Handle that lists them the other
    // way round still compiles and gets them swapped.
    Self().Handle(panelevent::OnReceiveConfParticipant{}, token, type, confId, participantId, status, name, seq, total);
  }
  void OnReceiveDialExtensionResponse(PString const& token, int result) override
  {
    Self().Handle(panelevent::OnReceiveDialExtensionResponse{}, token, result);
  }
  void OnReceiveContactGroup(PString const& token, int count) override
  {
    // The count form: OnReceiveContactGroup(token, 4) arrives as the event, the token and 4. The
    // entry form below sends six arguments after the same event, so a shared template must accept
    // either length.
    Self().Handle(panelevent::OnReceiveContactGroup{}, token, count);
  }
  void OnReceiveContactGroup(PString const& token, int modifType, uint32_t groupId, PString name, int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveContactGroup{}, token, modifType, groupId, name, a, b);
  }
  void OnReceiveContact(PString const& token, int count) override
  {
    Self().Handle(panelevent::OnReceiveContact{}, token, count);
  }
  void OnReceiveContact(PString const& token, int modifType, uint32_t contactId, uint32_t groupId, int connectionStatus,
                        uint64_t address, PString params, int a, int b) override
  {
    // contactId precedes groupId, and both are uint32_t, so the compiler does not notice a Handle
    // that exchanges them.
    Self().Handle(panelevent::OnReceiveContact{}, token, modifType, contactId, groupId, connectionStatus, address,
                  params, a, b);
  }
  void OnReceiveContactFound(PString const& token, int a, PString b, PString c, int d, int e) override
  {
    Self().Handle(panelevent::OnReceiveContactFound{}, token, a, b, c, d, e);
  }
  void OnReceiveResponse(PString const& token, int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveResponse{}, token, a, b);
  }
  void OnReceiveStatusUpdate(PString const& token, uint32_t contactId, int status, uint64_t address, int talking, int a,
                             int b) override
  {
    Self().Handle(panelevent::OnReceiveStatusUpdate{}, token, contactId, status, address, talking, a, b);
  }
  void OnReceiveContactICMode(PString const& token, uint32_t contactId, int mode, int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveContactICMode{}, token, contactId, mode, a, b);
  }
  void OnReceiveAuthentication(PString const& token, PString const& text, uint64_t userId, uint64_t value, int a,
                               int b) override
  {
    Self().Handle(panelevent::OnReceiveAuthentication{}, token, text, userId, value, a, b);
  }
  void OnReceiveInvite(PString const& token, int command, PString caller, uint64_t confId, uint64_t callerAddress,
                       int a, int b) override
  {
    // confId precedes callerAddress; as both are uint64_t, only their position tells them apart.
    Self().Handle(panelevent::OnReceiveInvite{}, token, command, caller, confId, callerAddress, a, b);
  }
  void OnReceiveChatMsg(PString const& token, uint32_t contactId, PString from, PString text, uint64_t address, int a,
                        int b) override
  {
    // from comes before text, two PStrings in a row, so a Handle must keep this order to avoid
    // showing the sender as the message.
    Self().Handle(panelevent::OnReceiveChatMsg{}, token, contactId, from, text, address, a, b);
  }
  void OnReceiveUnknownConfStatus(PString const& token, uint64_t confId, uint32_t status) override
  {
    Self().Handle(panelevent::OnReceiveUnknownConfStatus{}, token, confId, status);
  }
  void OnAudioDeviceIssue(int code) override { Self().Handle(panelevent::OnAudioDeviceIssue{}, code); }
  void OnReceiveErrorMessage(FCStandardErrorId id, int code, PString text) override
  {
    Self().Handle(panelevent::OnReceiveErrorMessage{}, id, code, text);
  }
  void OnContactTalking(uint64_t participantId) override
  {
    // Same argument list as OnContactListening; the event type alone says which state the
    // participant is reported in.
    Self().Handle(panelevent::OnContactTalking{}, participantId);
  }
  void OnContactListening(uint64_t participantId) override
  {
    Self().Handle(panelevent::OnContactListening{}, participantId);
  }
  void OnReceivePreferences(PString const& token, PString preferences) override
  {
    Self().Handle(panelevent::OnReceivePreferences{}, token, preferences);
  }
  void OnReceiveChangePw(PString const& token, DataResponseResult result) override
  {
    Self().Handle(panelevent::OnReceiveChangePw{}, token, result);
  }
  void OnReceiveAltCredentials(PString const& token, int command, PString address, PString userName, PString extra,
                               int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveAltCredentials{}, token, command, address, userName, extra, a, b);
  }
  void OnQntHandleTextDataUnicode(int key, PString text) override
  {
    Self().Handle(panelevent::OnQntHandleTextDataUnicode{}, key, text);
  }
  void OnQntHandleTextDataUnicode(int key, char16_t const* text, unsigned char length) override
  {
    // Pointer and length travel together: nothing here copies the text or looks for a terminating
    // zero, so the Handle needs length to know where to stop, and must copy the text to use it
    // after returning. Being an unsigned char, length is at most 255.
    Self().Handle(panelevent::OnQntHandleTextDataUnicode{}, key, text, length);
  }
  void OnQntHandleIndicationData(unsigned char key, unsigned char page, unsigned char region, unsigned char fourth,
                                 unsigned char fifth, unsigned char value) override
  {
    // The six values stay unsigned char. Written to a std::ostream they come out as characters, 65
    // as A, so a template that prints arguments has to widen them to int first to show numbers.
    Self().Handle(panelevent::OnQntHandleIndicationData{}, key, page, region, fourth, fifth, value);
  }
  void OnUnlatchQntButtons() override { Self().Handle(panelevent::OnUnlatchQntButtons{}); }
  void OnReceiveIvrListener(int count) override { Self().Handle(panelevent::OnReceiveIvrListener{}, count); }
  // Differs from OnReceiveIvrListener by the event alone: a count of 3 reaches the Handle as the
  // event and 3 in both cases.
  void OnReceiveQntListener(int count) override { Self().Handle(panelevent::OnReceiveQntListener{}, count); }
  void OnReceiveChannelStatusUpdate(PString const& token, uint32_t channelId, int status, uint64_t ivpAddress, int a,
                                    int b) override
  {
    // Begins with the same types as OnReceiveStatusUpdate but has no talking argument: six
    // arguments follow the event rather than seven, and the fifth is a.
    Self().Handle(panelevent::OnReceiveChannelStatusUpdate{}, token, channelId, status, ivpAddress, a, b);
  }
  void OnReceiveAvailableChannel(PString const& token, int msgCode, uint32_t channelId, PString const& displayName,
                                 int status, PString const& extraParam, int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveAvailableChannel{}, token, msgCode, channelId, displayName, status, extraParam,
                  a, b);
  }
  void OnReceiveChannelContact(PString const& token, int kind, uint32_t channelId, PString const& displayName,
                               PString const& keyName, FCGlobals::permission_t permission, int status,
                               uint64_t ivpAddress, uint32_t masterId, PString masterDName, int nbrInput, int nbrOutput,
                               int a, int b) override
  {
    // masterDName is passed by value while the other strings are const references, so the overload
    // rule described at OnReceiveConf applies to it alone. channelId and masterId are both
    // uint32_t, third and ninth after the event.
    Self().Handle(panelevent::OnReceiveChannelContact{}, token, kind, channelId, displayName, keyName, permission,
                  status, ivpAddress, masterId, masterDName, nbrInput, nbrOutput, a, b);
  }
  void OnReceiveChannelConfiguration(PString const& token, int msgCode, uint32_t channelId, PString const& loginName,
                                     PString const& password, PString const& displayName, PString const& text,
                                     int direction, int portIndex, int autoConnect, int a, int b) override
  {
    // direction comes before portIndex here, both plain int. OnReceiveChannelConfigurationDeleted
    // sends them in the opposite order.
    Self().Handle(panelevent::OnReceiveChannelConfiguration{}, token, msgCode, channelId, loginName, password,
                  displayName, text, direction, portIndex, autoConnect, a, b);
  }
  void OnReceiveChannelConference(PString const& token, int operation, uint32_t channelId, uint64_t confId,
                                  PString name, FCGlobals::permission_t permission, int a, int b) override
  {
    Self().Handle(panelevent::OnReceiveChannelConference{}, token, operation, channelId, confId, name, permission, a,
                  b);
  }
  void OnReceiveChannelConfigurationDeleted(PString const& token, int portIndex, int direction) override
  {
    // portIndex comes first here. For port 2 in direction 1 the Handle gets token, 2, 1, where
    // OnReceiveChannelConfiguration passes the same pair as 1, 2. Copying one Handle's parameter
    // list to the other would compile and swap them.
    Self().Handle(panelevent::OnReceiveChannelConfigurationDeleted{}, token, portIndex, direction);
  }
  void OnReceiveTrunkhostStatus(FCGlobals::trunkhoststatus_t status, int a, int b) override
  {
    // status has its own type, FCGlobals::trunkhoststatus_t, whereas
    // OnReceiveTrunkhostProcessStatus passes a plain int.
    Self().Handle(panelevent::OnReceiveTrunkhostStatus{}, status, a, b);
  }
  void OnReceiveTrunkhostProcessStatus(int status) override
  {
    Self().Handle(panelevent::OnReceiveTrunkhostProcessStatus{}, status);
  }
  void OnReceiveInterfaceInfo(int index, int valid, PString const& hostApi, PString const& label, int inputs,
                              int outputs) override
  {
    Self().Handle(panelevent::OnReceiveInterfaceInfo{}, index, valid, hostApi, label, inputs, outputs);
  }
  void OnReceiveEnableInterface(int enable) override { Self().Handle(panelevent::OnReceiveEnableInterface{}, enable); }
  // present stays a bool. A specific Handle that takes an int would need a promotion and so lose
  // to an exactly matching catch-all template.
  void OnAudioDetectionNotify(bool present) override { Self().Handle(panelevent::OnAudioDetectionNotify{}, present); }
  void OnNewVersionAvailable(bool available) override { Self().Handle(panelevent::OnNewVersionAvailable{}, available); }
  void OnReceiveLoginResult(int kind, int result, PString text, int detail) override
  {
    Self().Handle(panelevent::OnReceiveLoginResult{}, kind, result, text, detail);
  }
  void OnSetPortStatus(int direction, int portIndex, ICPort_Status status, uint32_t channelId) override
  {
    // direction precedes portIndex, as in OnReceiveChannelConfiguration.
    Self().Handle(panelevent::OnSetPortStatus{}, direction, portIndex, status, channelId);
  }
  void OnAnybodyTalking(int talking) override { Self().Handle(panelevent::OnAnybodyTalking{}, talking); }

 private:
  // Unchecked downcast, valid only if the object really is a Gui that derives publicly from
  // TPanelUIAdapter<Gui>. Naming another class as the argument can compile and still give
  // undefined behaviour. It also needs a living Gui: once Gui's destructor has finished, its
  // members are gone while this base still exists, so callbacks have to stop before then.
  Gui& Self() { return static_cast<Gui&>(*this); }
};
