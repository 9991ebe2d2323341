// The one interface through which the trunk host is commanded: the
// interface-control server adapter calls it for every request, on its own
// thread, one request at a time; the manager implements it.
//
// Connection ids are task ids (32-bit signed, from 1). Conference ids and
// IVP addresses are 64-bit unsigned. Strings passed in are C strings that
// may be null (an absent element): the callee treats null as absent and
// copies what it keeps. Operations report failure only through their
// results: an id that no active connection has gives false, an empty text,
// zeros or the no-device value.
//
// Ownership across the interface: GetVersion's text is allocated with
// malloc and freed by the caller with free; RetrieveErrorQueue's queue and
// GetConnectionAudioRouteList's list belong to the caller, who deletes them
// through their interfaces; OnEvent and AddEventListener take what they are
// given.
#pragma once

#include <trunkhost/control/trunkhostAudioDeviceInfo.h>
#include <trunkhost/control/trunkhostAudioRoute.h>
#include <trunkhost/control/trunkhostEvent.h>
#include <trunkhost/trunkhostError.h>

#include <cstdint>
#include <string>

class TrunkhostCommandIF {
 public:
  virtual ~TrunkhostCommandIF() = default;

  /// The version text followed by the platform suffix; malloc'd, the caller
  /// frees it.
  virtual char* GetVersion() = 0;
  virtual int GetMajorVersion() = 0;
  virtual int GetMinorVersion() = 0;
  virtual int GetBuildVersion() = 0;
  virtual int GetPatchVersion() = 0;

  /// Creates a connection with explicit reconnect settings; the new id, or
  /// the id of an existing task for the same user on the same log-in server.
  virtual int CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                               uint16_t loginServerPort, const char* mediaServerAddress, uint16_t mediaServerPort,
                               int connectionType, int maxReconnectTries, int reconnectIntervalMs) = 0;
  /// Creates a connection without log-in, with the configured reconnect
  /// settings.
  virtual int CreateConnectionNoAuth(const char* userName, uint32_t userId, const char* mediaServerAddress,
                                     uint16_t mediaServerPort) = 0;
  /// As the first form, with the configured reconnect settings.
  virtual int CreateConnection(const char* userName, const char* password, const char* loginServerAddress,
                               uint16_t loginServerPort, const char* mediaServerAddress, uint16_t mediaServerPort,
                               int connectionType) = 0;
  /// Clears one connection, or every connection with id 0 (then true).
  virtual bool DestroyConnection(int connectionId) = 0;
  /// Clears every connection; true.
  virtual bool DestroyAllConnections() = 0;
  /// Reconnects the calls; with the argument true only when a setting change
  /// asked for it (false otherwise).
  virtual bool ReconnectAllConnections(bool onlyIfRequiredBySettingChange) = 0;
  /// The connection's action results as text, empty when none.
  virtual std::string GetConnectionLastActionError(int connectionId) = 0;
  virtual bool SetConnectionData(int connectionId, const char* data) = 0;
  virtual std::string GetConnectionData(int connectionId) = 0;
  /// The task status 0 to 11, 12 for a status outside that range, 13 for an
  /// unknown connection.
  virtual int GetConnectionStatus(int connectionId) = 0;

  /// Fetches the device-list status (its changed flag is then cleared).
  virtual TrunkhostAudioDeviceConfigStatus HasAudioDeviceStatusChanged() = 0;
  virtual bool IsTransactionNumberValid(int transactionNumber) = 0;
  /// The number of devices, -1 for a stale transaction number.
  virtual int GetNumberOfAudioDevices(int transactionNumber) = 0;
  /// One device, or the no-device value.
  virtual TrunkhostAudioDeviceInfo GetAudioDeviceInformation(int transactionNumber, int deviceIndex) = 0;
  virtual TrunkhostAudioDeviceInfo GetLastInputDevice() = 0;
  virtual TrunkhostAudioDeviceInfo GetLastOutputDevice() = 0;
  /// Queues an attaching route (direction 0 capture, 1 playback).
  virtual bool AttachConnectionToAudioDevice(int transactionNumber, int connectionId, int deviceIndex, int portIndex,
                                             int direction) = 0;
  /// Queues a detaching route.
  virtual bool DetachConnectionFromAudioDevice(int transactionNumber, int connectionId, int deviceIndex, int portIndex,
                                               int direction) = 0;
  /// A copy of the connection's current routes, or null; the caller deletes
  /// it.
  virtual TrunkhostAudioRouteList* GetConnectionAudioRouteList(int transactionNumber, int connectionId) = 0;
  /// Not supported: false.
  virtual bool IdentifyAudioDevicePort(int deviceIndex, int devicePortIndex, int direction, int option) = 0;

  virtual bool RequestPublicConfList(int connectionId) = 0;
  virtual bool RequestConference(int connectionId) = 0;
  virtual bool RequestContacts(int connectionId) = 0;
  virtual bool SelectPartition(int connectionId, int partition) = 0;
  virtual bool SelectRole(int connectionId, int role) = 0;
  virtual bool RequestContactGroups(int connectionId) = 0;
  virtual bool RequestChannels(int connectionId) = 0;
  virtual bool SetStatus(int connectionId, int type, int status, int numInputs, int numOutputs) = 0;
  virtual bool SetICMode(int connectionId, int mode) = 0;
  virtual bool SendInvite(int connectionId, int cmd, const char* sourceUser, uint64_t conferenceId,
                          uint64_t destination) = 0;
  virtual bool SendChatMsg(int connectionId, uint64_t cid, const char* userName, const char* message,
                           uint64_t destination) = 0;
  virtual bool UpdateConference(int connectionId, uint64_t conferenceId, int permissions) = 0;
  virtual bool SetConferenceVolume(int connectionId, uint64_t conferenceId, uint16_t volume) = 0;
  virtual bool MuteConference(int connectionId, uint64_t conferenceId) = 0;
  virtual bool UnmuteConference(int connectionId, uint64_t conferenceId) = 0;
  /// The conference's state, or a negative code.
  virtual int GetConferenceStatus(int connectionId, uint64_t conferenceId) = 0;
  virtual bool SetConferenceCall(int connectionId, uint64_t conferenceId, uint16_t callSet) = 0;
  /// The call's statistics, or all zero.
  virtual TrunkhostConnectionStatistics GetStatistics(int connectionId) = 0;
  virtual bool PauseMedia(int connectionId, int direction) = 0;
  virtual bool ResumeMedia(int connectionId, int direction) = 0;

  virtual void SetMasterUserCredentials(const char* userName, uint32_t userId) = 0;
  virtual void SetConnectionParameters(int encryptMode, int protectMode, int codecType, int codecSamplingRate,
                                       int frameDurationInMs) = 0;
  /// Whether calls can carry audio with a codec family at a sampling rate
  /// and frame duration, judged by the media path's own rules: 0, or the
  /// failure code of the last failed check in this order: -10 no codec of
  /// that family; -7 a rate the family (or the sound driver's rate) cannot
  /// use; -8 a duration that the family's frame rounds down to 0; -9 one
  /// frame does not fit the media path's frame buffer or the sound back
  /// end's buffer at the driver or the codec rate (judged only when the rate
  /// and the duration passed).
  virtual int CheckConnectionFormat(int codecType, int codecSamplingRate, int frameDurationInMs) = 0;
  /// The codec family, sampling rate and frame duration in force (as
  /// stored).
  virtual void GetConnectionFormat(int& codecType, int& codecSamplingRate, int& frameDurationInMs) = 0;
  /// Why the settings calls since the last ask did not store every value
  /// they wrote, in words for a log line: no settings file is open, or the
  /// file (named) could not be written, with the reason; empty when they
  /// stored everything. A value not stored stays as the file holds it.
  virtual std::string SettingsNotStored() = 0;
  virtual void SetAudioProcessingParameters(int minJitterInMs, int expJitterInMs, int maxJitterBufferInMs,
                                            int jitterBufferReduceWaitingPeriod,
                                            bool jitterBufferDeleteOnReductionEnable, int silenceMode,
                                            bool voiceActivityDetectEnable, bool autoGainControlEnable,
                                            bool noiseFilterEnable, bool acousticEchoCancelEnable) = 0;
  virtual void SetSilenceDetectParameters(int connectionId, int value1, int value2, int value3, int value4,
                                          int value5) = 0;
  virtual void SetAudioGains(int connectionId, int inputGain, int outputGain) = 0;
  virtual void SetAudioGainOffsets(int connectionId, int inputGainOffset, int outputGainOffset) = 0;
  virtual void SetEchoCancelParameters(int connectionId, int value) = 0;
  virtual void SetFFTDetectionParameters(int connectionId, int value) = 0;
  /// Writes the configuration keys of the string; false when a piece of it
  /// did not parse or could not be stored.
  virtual bool SetGlobalConfiguration(const char* configString) = 0;
  /// Reads one configuration value; false when the key is unknown.
  virtual bool GetGlobalConfiguration(const char* configKey, std::string& value) = 0;
  /// The ids of the active connections joined by ";"; the number of them.
  virtual int GetAllConnection(std::string& list) = 0;
  /// 0 for the commands 1000 and 2000, -1 otherwise.
  virtual int Command(int command, int data) = 0;
  /// The recorded device errors; the caller deletes the queue.
  virtual TrunkhostErrorQueue* RetrieveErrorQueue() = 0;
  /// Prepares the shutdown: the task loop ends within that many cycles.
  virtual bool ShutDownApplication(int shutdownPeriod) = 0;
  virtual void SetConnectionUserId(int connectionId, uint32_t userId) = 0;
  virtual void SetConnectionDataString(int connectionId, const char* text) = 0;
  virtual void SetConnectionInfoString(int connectionId, const char* text) = 0;
  /// Ends the process with exit code 0; does not return.
  [[noreturn]] virtual void KillSelf() = 0;
  /// Hands a client event to the listeners, then deletes it.
  virtual void OnEvent(TrunkhostEvent* event) = 0;
  /// Registers a listener, which the implementation owns from then on; true.
  virtual bool AddEventListener(TrunkhostEventListener* listener) = 0;
  virtual std::string GetCurrentSoftwareFile() = 0;
  /// -1 by default.
  virtual int GetCurrentSoftwareSize() = 0;
  virtual std::string GetCurrentSoftwareVersionName() = 0;
};
