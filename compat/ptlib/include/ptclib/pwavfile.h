// WAV files in the PTLib shape, read and written through libsndfile.
//
// Reading finds the "fmt " and "data" chunks wherever they lie and delivers
// the samples as 16-bit PCM, interleaved when there are several channels;
// SetPosition(0) rewinds to the first sample. Writing makes a 16-bit mono PCM
// file at the sample rate set before Open. A file that libsndfile refuses, or
// that is no WAV file, opens nothing; GetErrorText says why.
//
// A file may carry a WAV format handler (PWAVFileFormat) found by tag or by
// name in the two format factories. A handler describes the "fmt " chunk of
// the files written through it and moves their sample data; a file without
// one reads and writes 16-bit samples directly.
//
// One thread uses a file at a time.
#pragma once

#include <ptlib/array.h>
#include <ptlib/channel.h>
#include <ptlib/pfactory.h>
#include <ptlib/pstring.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PWAVFile;

namespace PWAV {
// The fields of a "fmt " chunk after its length.
struct FMTChunk {
  uint32_t hdrLen = 16;
  uint16_t format = 0;
  uint16_t numChannels = 0;
  uint32_t sampleRate = 0;
  uint32_t bytesPerSec = 0;
  uint16_t bytesPerSample = 0;  // block align
  uint16_t bitsPerSample = 0;
};
}  // namespace PWAV

// A WAV format handler. Handlers are registered in the two factories below,
// under a format tag and under a name; a factory's key need not be the tag
// that the handler writes into a file's header.
class PWAVFileFormat : public PObject {
  PCLASSINFO(PWAVFileFormat, PObject)

 public:
  // The tag the handler is registered under.
  virtual unsigned GetFormat() const = 0;
  // The name it is registered under.
  virtual PString GetFormatString() const = 0;
  virtual PString GetDescription() const = 0;
  // Fills the "fmt " chunk (and an extended header, empty for PCM) of a file
  // about to be written.
  virtual void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) = 0;
  // Move sample data; len becomes the count moved. The defaults are the
  // file's raw read and write.
  virtual bool Read(PWAVFile& file, void* buf, PINDEX& len);
  virtual bool Write(PWAVFile& file, const void* buf, PINDEX& len);
};

typedef PFactory<PWAVFileFormat, unsigned> PWAVFileFormatByFormatFactory;
typedef PFactory<PWAVFileFormat, PString> PWAVFileFormatByIDFactory;

// Both factories are defined in the ptlib shared object only.
template <>
PWAVFileFormatByFormatFactory& PWAVFileFormatByFormatFactory::GetInstance();
template <>
PWAVFileFormatByIDFactory& PWAVFileFormatByIDFactory::GetInstance();

class PWAVFile : public PChannel {
  PCLASSINFO(PWAVFile, PChannel)

 public:
  enum OpenMode { ReadOnly, WriteOnly, ReadWrite };
  enum { fmt_PCM = 1 };

  PWAVFile();
  // Opens at once; IsOpen tells whether it worked.
  explicit PWAVFile(const PString& name, OpenMode mode = ReadOnly);
  // The same with the format handler registered under formatName; a name
  // that no handler has leaves the file closed.
  PWAVFile(const PString& formatName, const PString& name, OpenMode mode);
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
  // Through the format handler when the file has one.
  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  // The same without the handler.
  bool RawRead(void* buf, PINDEX len);
  bool RawWrite(const void* buf, PINDEX len);

  // Attaches the handler registered under that name or tag (used by the next
  // Open for writing: its header gives the file's layout); false, leaving the
  // file's handler as it was, when none is registered.
  bool SetFormat(const PString& formatName);
  bool SetFormat(unsigned formatTag);
  // The attached handler's name; empty without one.
  PString GetFormatString() const;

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
  // The WAV format tag in the file's header (1 for PCM).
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
  std::unique_ptr<PWAVFileFormat> formatHandler;
};
