// The connection of the media engine's local test calls (loop-back and WAV):
// as party B it rings and answers at once; as party A it places the call
// itself. It becomes established once it holds a source and a sink.
// Derived classes give the texts of their log lines.
#pragma once

#include <opal/connection.h>

class InstantAnswerConnection : public OpalConnection {
  PCLASSINFO(InstantAnswerConnection, OpalConnection)

 public:
  bool OnIncomingConnection() override;
  bool SetUpConnection() override;
  bool SetAlerting(const PString& calleeName, bool withMedia) override;
  bool SetConnected() override;
  bool OnOpenMediaStream(OpalMediaStream& stream) override;
  void OnReleased() override;

  // This side places the call (party A).
  virtual void InitiateCall();
  // Answers at once when alerting.
  virtual void AcceptIncoming();

  // The log lines of each step: basekit levels and texts.
  struct LogTexts {
    const char* setUp;  // level 4
    const char* accept;  // level 8
    const char* initiate;  // level 4
    const char* routed;  // followed by party B, " for " and this connection
    int routedLevel;
    const char* incoming;  // followed by the remote party name and ")"; level 4
    const char* alerting;  // followed by the name and ")"; level 8
    const char* connected;  // level 8
    const char* openStream;  // level 4
    const char* released;  // level 8
  };

 protected:
  InstantAnswerConnection(OpalCall& call, OpalEndPoint& endpoint, const PString& token, const LogTexts& texts);

 private:
  const LogTexts& texts;
};
