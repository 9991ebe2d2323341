// The WAV endpoint ("wav") and its connection: a call from the PC-sound side
// to "wav:<play file>" plays the file in a loop until the call is cleared;
// "wav:<play file>:<record file>" also records the other side into the
// record file in the "PCM-16KHZ" format. The connection answers at once.
//
// A record file is created only inside one of the endpoint's record folders
// (by default the program's sounds folder and the user data folder's
// "softpaneldata"); any other record file is refused with a log line and the
// call plays without recording. A play file that cannot be read ends the
// call with a log line.
#pragma once

#include <mediaengine/instantAnswerConnection.h>

#include <opal/endpoint.h>
#include <ptlib/mutex.h>
#include <ptlib/threadsafety.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

class WavEndpoint : public OpalEndPoint {
  PCLASSINFO(WavEndpoint, OpalEndPoint)

 public:
  explicit WavEndpoint(OpalManager& manager, const PCaselessString& prefix = "wav");
  ~WavEndpoint() override;

  bool MakeConnection(OpalCall& call, const PString& remoteParty, void* userData = nullptr) override;
  OpalMediaFormatList GetMediaFormats() const override;
  virtual class WavConnection* CreateConnection(OpalCall& call, const PString& token, void* userData);

  // The folders a record file may lie in; unset, the program's sounds folder
  // and the user data folder's "softpaneldata" (from the configuration).
  void SetRecordFolders(std::vector<PString> folders);
  std::vector<PString> GetRecordFolders() const;
  // Whether file may be created as a record file: it resolves inside a
  // record folder and is not a link or anything but a plain file.
  bool IsRecordFileAllowed(const PString& file) const;

 private:
  std::atomic<uint32_t> connectionCount{0};
  mutable PMutex foldersMutex;
  std::optional<std::vector<PString>> recordFolders TSA_GUARDED_BY(foldersMutex);
};

class WavConnection : public InstantAnswerConnection {
  PCLASSINFO(WavConnection, InstantAnswerConnection)

 public:
  WavConnection(OpalCall& call, WavEndpoint& endpoint, const PString& token);
  ~WavConnection() override;

  void Release(CallEndReason reason = EndedByLocalUser) override;
  OpalMediaFormatList GetMediaFormats() const override;
  bool OpenSourceMediaStream(const OpalMediaFormatList& sinkFormats, unsigned sessionID) override;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, bool isSource) override;
  void OnClosedMediaStream(const OpalMediaStream& stream) override;
  void OnPatchMediaStream(bool isSource, OpalMediaPatch& patch) override;

  // Set by the endpoint before the call goes on.
  void SetFiles(const PString& playFile, const PString& recordFile);
  PString GetPlayFile() const;
  PString GetRecordFile() const;
  bool IsRecording() const { return !noRecording; }

 private:
  WavEndpoint& wavEndpoint;
  mutable PMutex filesMutex;
  PString playFile TSA_GUARDED_BY(filesMutex);
  PString recordFile TSA_GUARDED_BY(filesMutex);
  std::atomic<bool> noRecording{true};
};
