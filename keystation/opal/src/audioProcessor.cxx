/*
 * Turns incoming frames from several talkers into one PCM stream. Each frame passes through the
 * reintegrator, which may add rebuilt ones, and then goes by the user id in its payload header to
 * that talker's track; ReadData pulls from the active tracks and mixes them. Tracks move between
 * activeTracks and trackPool, which only borrow them, while allTracks owns them until the
 * processor ends. The lock guards these lists, and readCount serves as the clock that tells when a
 * talker has gone quiet.
 */
#include <mediaengine/audioProcessor.h>

#include <mediaengine/callInfo.h>

#include <codecs/pcmFormats.h>

#include <ivp/ivpFrameManip.h>

#include <opal/transcoders.h>
#include <ptlib/trace.h>

#include <algorithm>
#include <cstring>

const OpalMediaFormat& GetCodecPcmFormat(const OpalMediaFormat& codecFormat)
{
  return GetOpalPCMForClockRate(codecFormat.GetClockRate());
}

// Linear search without a lock of its own; the caller holds the processor's lock. Returns null for
// an unknown id.
PelmarinTrack* PelmarinTrackList::FindTrack(uint64_t id) const
{
  for (PelmarinTrack* track : tracks)
    if (track->GetUserId() == id)
      return track;
  return nullptr;
}

PelmarinAudioProcessor::PelmarinAudioProcessor(PelmarinMediaHost& host, uint32_t minJ, uint32_t maxJ,
                                               const OpalMediaFormat& format)
    : codecFormat(format), minJitter(minJ), maxJitter(maxJ), connection(host)
{
  const unsigned clockRate = codecFormat.GetClockRate();
  // Frame time is in clock ticks: 960 ticks at 48000 Hz are 960 / 48 = 20 ms. A rate under 1000
  // would divide by zero and gives 0 instead.
  frameDuration = clockRate >= 1000 ? codecFormat.GetFrameTime() / (clockRate / 1000) : 0;
  framesPerPacket = static_cast<int>(codecFormat.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 1));
  if (framesPerPacket < 1)
    framesPerPacket = 1;
  PTRACE(
      2,
      "PelmarinAudioProcessor::Ctor - nbrFramesPerPacket=" << framesPerPacket << " frmDurationInMs=" << frameDuration);
  PTRACE(1, "PelmarinAudioProcessor - Recovery Module ENABLED - initialising");
  // With false, an original that arrives after its rebuilt copy replaces that copy in the window
  // but is not played a second time.
  reintegrator.SetParameters(false);

  OpalTranscoder* decoder = CreateDecoder();
  // Without a decoder this is 0 and the mix buffer starts empty; ReadData enlarges it when several
  // talkers need it.
  frameSize = decoder != nullptr ? static_cast<int>(decoder->GetOptimalDataFrameSize(false)) : 0;
  std::unique_ptr<PelmarinTrack> track = CreateTrack(decoder);
  track->Reset();
  {
    PWaitAndSignal guard(lock);
    mixBuffer.assign(static_cast<size_t>(framesPerPacket) * static_cast<size_t>(frameSize), 0);
    // One track waits in the pool from the start, so the first talker needs no new decoder.
    trackPool.tracks.push_back(track.get());
    allTracks.push_back(std::move(track));
  }
  closed = false;
  // Comes last, because the host may deliver frames from here on and they need the tracks and
  // buffers in place.
  connection.OnAudioProcessorCreated(this);
}

PelmarinAudioProcessor::~PelmarinAudioProcessor()
{
  // After this no frame reaches the processor: a delivery in progress ends first.
  connection.OnAudioProcessorDeleted(this);
}

// Only makes ReadData return false; the tracks stay until destruction.
bool PelmarinAudioProcessor::Close()
{
  closed = true;
  return true;
}

OpalTranscoder* PelmarinAudioProcessor::CreateDecoder()
{
  OpalTranscoder* decoder = OpalTranscoder::Create(codecFormat, GetCodecPcmFormat(codecFormat));
  if (decoder == nullptr)
    PTRACE(2,
           "PelmarinAudioProcessor::CreateDecoder - no transcoder from " << codecFormat << " to "
                                                                         << GetCodecPcmFormat(codecFormat));
  return decoder;
}

std::unique_ptr<PelmarinTrack> PelmarinAudioProcessor::CreateTrack(OpalTranscoder* decoder)
{
  return std::make_unique<PelmarinTrack>(decoder, minJitter, maxJitter, frameDuration,
                                         static_cast<uint32_t>(framesPerPacket),
                                         connection.GetCallKind() == kMatrixCall);
}

// The reintegrator and out are used without the lock, so calls must come one at a time. The
// pointers in out stay owned by the reintegrator's window and are valid only until the next call.
void PelmarinAudioProcessor::ProcessIncomingAudioFrame(std::unique_ptr<XambIAX2MiniFrame> frame)
{
  if (!reintegrator.Reintegrate(std::move(frame), out, outCount))
    return;
  // Higher slots hold older counters: rebuilt and late frames first.
  for (int i = outCount - 1; i >= 0; --i) {
    if (out[i] != nullptr) {
      DistributeAudioFrame(out[i]);
      // Reintegrate does not write every slot, so a pointer left here would be delivered again.
      out[i] = nullptr;
    }
  }
}

// Counters from the reintegrator run over its whole life, while the track sums cover active tracks
// only and can fall when one is freed. Negative values become 0 before the conversion, as -1 would
// turn into 4294967295.
XambIAX2ReceiveStatistics PelmarinAudioProcessor::GetReceiveStatistics()
{
  XambIAX2ReceiveStatistics s;
  s.notReceived = uint32_t(std::max(0, reintegrator.GetGaps()));
  s.outOfOrder = uint32_t(std::max(0, reintegrator.GetLateFrames()));
  s.tooLate = uint32_t(std::max(0, GetSumOfLateDrops()));
  s.recoveryRuns = uint32_t(std::max(0, reintegrator.GetRecoveryRuns()));
  s.rebuilt = uint32_t(std::max(0, reintegrator.GetRecoveredTotal()));
  s.aux1 = uint32_t(std::max(0, GetSumOfOverflowDrops()));
  s.aux2 = uint32_t(std::max(0, GetSumOfSpareCounter()));
  return s;
}

void PelmarinAudioProcessor::DistributeAudioFrame(const XambIAX2MiniFrame* frame)
{
  const BYTE* media = frame->GetMediaDataPointer();
  const PINDEX size = frame->GetMediaDataSize();
  if (media == nullptr || size <= 0) {
    PTRACE(2, "DistributeAudioFrame - GetMediaDataPointer() returns NULL -> no payload available!");
    return;
  }
  XambIvpFrameManip header;
  if (!header.ReadHeader(media, size)) {
    // No whole header: no talker to give it to.
    if (shortFrames++ == 0)
      PTRACE(2,
             "DistributeAudioFrame - media data of " << size << " bytes is shorter than the payload header, "
                                                     << "frame dropped (logged once)");
    return;
  }
  const uint64_t id = header.GetUserId();
  PTRACE(5, "PelmarinAudioProcessor::ProcessIncomingAudioFrame - got frame, userId = " << id);

  PelmarinTrack* track;
  bool fromPool = false, created = false;
  {
    // Search, take-over and creation share one locked section, so an id cannot get two tracks.
    PWaitAndSignal guard(lock);
    track = activeTracks.FindTrack(id);
    if (track == nullptr) {
      if (!trackPool.tracks.empty()) {
        // Taken from the front while freed tracks join at the back, so the one idle longest is
        // used first.
        track = trackPool.tracks.front();
        trackPool.tracks.erase(trackPool.tracks.begin());
        fromPool = true;
      } else {
        std::unique_ptr<PelmarinTrack> made = CreateTrack(CreateDecoder());
        track = made.get();
        allTracks.push_back(std::move(made));
        created = true;
      }
      track->SetUserId(id);
      activeTracks.tracks.push_back(track);
    }
    // Stamped before the lock is released; otherwise a sweep could see an old value and free the
    // track just chosen.
    track->SetLastActiveRead(readCount);
  }
  if (fromPool || created)
    PTRACE(2,
           "PelmarinAudioProcessor::ProcessIncomingAudioFrame - NO track exists for userId = "
               << id << "; -> trying to get one from TrackPool");
  if (created)
    PTRACE(2, "PelmarinAudioProcessor::ProcessIncomingAudioFrame - TrackPool is empty; -> creating NEW track");
  // Outside the processor's lock: the track has its own. It stays valid, as
  // tracks live as long as the processor.
  track->ProcessIncomingAudioFrame(frame);
}

// Clears the whole buffer first, so with no talker the caller gets silence, length 0 and true.
// False is kept for a closed processor or bad arguments.
bool PelmarinAudioProcessor::ReadData(BYTE* buffer, PINDEX size, PINDEX& length)
{
  if (closed)
    return false;
  if (buffer == nullptr || size < 0)
    return false;
  std::memset(buffer, 0, static_cast<size_t>(size));
  length = 0;
  bool sweep = false;
  {
    PWaitAndSignal guard(lock);
    const size_t n = activeTracks.tracks.size();
    // A single talker is read straight into the caller's buffer, with no mixing step.
    if (n == 1) {
      activeTracks.tracks.front()->ReadAudioFrame(buffer, size, length);
    } else if (n > 1) {
      if (static_cast<size_t>(size) > mixBuffer.size())
        mixBuffer.assign(static_cast<size_t>(size), 0);
      for (PelmarinTrack* track : activeTracks.tracks) {
        PINDEX frameLength = 0;
        if (!track->ReadAudioFrame(mixBuffer.data(), static_cast<PINDEX>(mixBuffer.size()), frameLength))
          continue;
        // The mix buffer can be larger than the caller's, so a track may return more than fits;
        // that talker is left out of this read.
        if (frameLength > size) {
          PTRACE(2,
                 "PelmarinAudioProcessor::ReadData (mix) - ERROR: frame size TOO large for buffer!! frameSize = "
                     << frameLength << " bufferSize = " << size);
          continue;
        }
        // The longest frame sets the length; shorter ones are in effect mixed with silence at
        // their end.
        length = std::max(length, frameLength);
        // Saturated after each track, in list order: sat(sat(a + b) + c).
        for (PINDEX k = 0; k < frameLength / 2; ++k) {
          int16_t a, b;
          std::memcpy(&a, buffer + 2 * k, 2);
          std::memcpy(&b, mixBuffer.data() + 2 * k, 2);
          // Adds in 32 bits so the sum cannot wrap: 30000 + 10000 becomes 32767, and a third
          // talker's -20000 then gives 12767, not 20000.
          const int16_t sum = static_cast<int16_t>(std::clamp<int32_t>(int32_t(a) + int32_t(b), -32767, 32767));
          std::memcpy(buffer + 2 * k, &sum, 2);
        }
      }
    }
    ++readCount;
    // With a one-bit mask such as 256 the bit flips every 256 reads, and each flip triggers one
    // sweep.
    const bool bit = (readCount & freeMask) != 0;
    if (bit != freeToggle) {
      freeToggle = bit;
      sweep = true;
    }
  }
  if (sweep)
    FreeInactiveTracks();
  return true;
}

// Moves tracks that got no frame for more than idleReads reads back to the pool. Age is counted in
// reads, not in time.
int PelmarinAudioProcessor::FreeInactiveTracks()
{
  PWaitAndSignal guard(lock);
  PTRACE(5,
         "PelmarinAudioProcessor::FreeInactiveTracks - nbrActiveTracks = " << activeTracks.tracks.size()
                                                                           << ", readCount = " << readCount);
  int freed = 0;
  for (auto it = activeTracks.tracks.begin(); it != activeTracks.tracks.end();) {
    PelmarinTrack* track = *it;
    // The 16-bit cast keeps the difference right across a wrap: 5 minus 65530 gives 11.
    const uint16_t idle = static_cast<uint16_t>(readCount - track->GetLastActiveRead());
    if (idle > idleReads) {
      it = activeTracks.tracks.erase(it);
      // Reset before pooling, so the next talker does not inherit this one's state.
      track->Reset();
      trackPool.tracks.push_back(track);
      ++freed;
    } else {
      ++it;
    }
  }
  PTRACE(5,
         "PelmarinAudioProcessor::FreeInactiveTracks - nbrOfFreedTracks = " << freed << ", nbrOfTracksInFreeList = "
                                                                            << trackPool.tracks.size());
  return freed;
}

template <typename Get>
int PelmarinAudioProcessor::SumOverActiveTracks(Get get) const
{
  PWaitAndSignal guard(lock);
  int sum = 0;
  for (const PelmarinTrack* track : activeTracks.tracks)
    sum += (track->*get)();
  return sum;
}

int PelmarinAudioProcessor::GetSumOfLateDrops() const
{
  return SumOverActiveTracks(&PelmarinTrack::GetLateDrops);
}

int PelmarinAudioProcessor::GetSumOfOverflowDrops() const
{
  return SumOverActiveTracks(&PelmarinTrack::GetOverflowDrops);
}

int PelmarinAudioProcessor::GetSumOfSpareCounter() const
{
  return SumOverActiveTracks(&PelmarinTrack::GetSpareCounter);
}

size_t PelmarinAudioProcessor::GetActiveTrackCount() const
{
  PWaitAndSignal guard(lock);
  return activeTracks.tracks.size();
}

size_t PelmarinAudioProcessor::GetPooledTrackCount() const
{
  PWaitAndSignal guard(lock);
  return trackPool.tracks.size();
}

// Equals active plus pooled tracks. It does not shrink, so it shows the most talkers held at once,
// and at least 1.
size_t PelmarinAudioProcessor::GetTrackCount() const
{
  PWaitAndSignal guard(lock);
  return allTracks.size();
}
