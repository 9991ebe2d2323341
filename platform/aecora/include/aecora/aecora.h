// Aecora: the outside acoustic echo-cancellation library, as this platform
// supplies it. It opens the named capture and render devices through
// PSoundChannel, plays the frames it is given, captures, cancels the echo of
// what it played with speexdsp's echo canceller (its preprocessor linked for
// residual-echo and noise suppression) and signals a read event for every
// cleaned frame.
//
// Frames are frameBytes = sampleRate / 1000 x frameMs x 2 bytes of 16-bit
// mono PCM in both directions. Capture starts with the first frame to play,
// so the first cleaned frame is the one captured while it played.
//
// Play latency: the render device starts with three buffers, gets one more
// (up to four) whenever it runs dry and gives one back (down to two) after
// ten calm seconds. Frames put wait in a play queue; a standing surplus there (frames
// that stayed queued through half a second of plays) is dropped where it is
// quiet, down to the slack the caller's timing has shown it needs.
//
// Results: 0 success; 1 ready with warnings (Aecora_InitAEC); 16 nothing to
// hand out or no room now (Aecora_GetAudioSamples, Aecora_PutAudioSamples);
// anything else is an error (AECORA_ERR_*).
//
// Threads: any thread may call; one engine thread per instance moves the
// audio. Device names are UTF-8 byte strings, passed on unchanged.
#pragma once

#include <cstdint>

#define AECORA_OK 0
#define AECORA_WARNINGS 1
#define AECORA_NOT_READY 16
#define AECORA_ERR_ARGUMENT 2
#define AECORA_ERR_DEVICE 3
#define AECORA_ERR_MEMORY 4
#define AECORA_ERR_FAILED 5

// What the caller sets before Aecora_InitAEC. Aecora_CreateStructures fills
// in the defaults.
struct AecoraInitRecord {
  const char* captureDevice;  // UTF-8, not owned
  const char* renderDevice;  // UTF-8, not owned
  uint32_t sampleRate;  // 8000, 16000, 32000 or 48000
  uint32_t frameMs;  // 10, 20, 30 or 40
  uint8_t echoCancel;  // 0: capture and play only
  uint32_t mode;  // 3, the only mode
  uint8_t reserved1;
  const char* workingFolder;  // where diagnostics may go; not owned
  uint8_t reserved2;
  uint32_t echoTailMs;  // 64..1024, 256 by default
};

struct AecoraStatusRecord {
  uint8_t state;  // 0 idle, 1 running, 2 failed
  uint8_t warnings;  // count of warning lines in warningText
  char warningText[512];
  uint32_t framesCaptured;
  uint32_t framesPlayed;  // frames written to the render device that came from the caller
  uint32_t framesSilent;  // silence played for want of a frame
  uint32_t framesDropped;  // cleaned frames the caller did not take in time
  uint32_t framesSkipped;  // quiet frames to play dropped as standing surplus of the play queue
  uint32_t framesLate;  // captured frames dropped, kept by the device while the engine fell behind
};

// Signalled once per cleaned frame; Wait takes the signal (auto reset).
class AecoraReadEvent {
 public:
  virtual ~AecoraReadEvent() = default;
  // True when signalled within the time; false on time-out.
  virtual bool Wait(int milliseconds) = 0;
};

typedef struct AecoraInstance* AecoraHandle;

int Aecora_CreateStructures(AecoraInitRecord** init, AecoraStatusRecord** status);
int Aecora_InitAEC(AecoraHandle* handle, AecoraInitRecord** init, AecoraStatusRecord** status);
void Aecora_DisplayWarnings(AecoraStatusRecord* status);
int Aecora_GetReadEvent(AecoraHandle handle, AecoraReadEvent** event);
int Aecora_GetAudioSamples(AecoraHandle handle, int16_t* frame);
int Aecora_PutAudioSamples(AecoraHandle handle, int16_t stream, const int16_t* frame);
void Aecora_GetStatus(AecoraHandle handle, AecoraStatusRecord* status);
void Aecora_FreeAEC(AecoraHandle* handle);
void Aecora_FreeStructures(AecoraInitRecord** init, AecoraStatusRecord** status);

// Test hook: the next `times` calls of one function return `result` without
// doing anything (times < 0: until cleared; times 0 clears). Functions
// without a result ignore it.
enum AecoraCall {
  AecoraCallCreateStructures,
  AecoraCallInitAEC,
  AecoraCallGetReadEvent,
  AecoraCallGetAudioSamples,
  AecoraCallPutAudioSamples,
  AecoraCallReadEventWait,  // a forced wait runs out its time unsignalled
  AecoraCallCount
};
void Aecora_TestForceResult(AecoraCall call, int result, int times);
