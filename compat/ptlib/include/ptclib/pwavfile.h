// WAV files in the PTLib shape, read and written through libsndfile.
//
// Reading finds the "fmt " and "data" chunks wherever they lie and delivers
// the samples as 16-bit PCM, interleaved when there are several channels;
// SetPosition(0) rewinds to the first sample. Writing makes a 16-bit mono PCM
// file at the sample rate set before Open. A file that libsndfile refuses, or
// that is no WAV file, opens nothing; GetErrorText says why.
//
// One thread uses a file at a time.
#pragma once

#include <ptlib/channel.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <string>
#include <vector>

class PWAVFile : public PChannel {
  PCLASSINFO(PWAVFile, PChannel)

 public:
  enum OpenMode { ReadOnly, WriteOnly, ReadWrite };
  enum { fmt_PCM = 1 };

  PWAVFile();
  // Opens at once; IsOpen tells whether it worked.
  explicit PWAVFile(const PString& name, OpenMode mode = ReadOnly);
  ~PWAVFile() override;

  // ReadOnly opens an existing file; WriteOnly (and ReadWrite) create or
  // replace one. A file already open is closed first.
  bool Open(const PString& name, OpenMode mode = ReadOnly);
  bool Close() override;
  bool IsOpen() const override { return handle != nullptr; }
  bool IsValid() const { return IsOpen(); }
  PString GetName() const override { return filePath; }
  PString GetFilePath() const { return filePath; }

  // Bytes of 16-bit samples; a partial sample at the end of len is not moved.
  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;

  // Position in bytes of 16-bit samples from the first sample.
  bool SetPosition(int64_t position);
  int64_t GetPosition() const;
  // Bytes of 16-bit samples in the file.
  int64_t GetDataLength() const;

  unsigned GetSampleRate() const { return sampleRate; }
  // For a file to be written: the rate given to the next Open.
  void SetSampleRate(unsigned rate) { sampleRate = rate; }
  unsigned GetChannels() const { return channels; }
  unsigned GetSampleSize() const { return 16; }
  // The WAV format tag of the file (1 for PCM).
  unsigned GetFormat() const { return formatTag; }

  PString GetErrorText(ErrorGroup group = NumErrorGroups) const override;

  // Reads a whole WAV file as 16-bit samples in the given channel count and
  // rate (channels mixed down and copied out, the rate converted by speexdsp's
  // resampler). False, with the reason in error, when it cannot be read.
  static bool LoadSamples(const PString& file, unsigned toChannels, unsigned toRate, std::vector<int16_t>& samples,
                          PString* error = nullptr);

 private:
  bool Fail(const std::string& text, ErrorGroup group);

  void* handle = nullptr;  // SNDFILE*
  PString filePath;
  bool writing = false;
  unsigned sampleRate = 16000;
  unsigned channels = 1;
  unsigned formatTag = fmt_PCM;
  int64_t frames = 0;
  int64_t position = 0;  // in frames
  std::string errorText;
};
