// The program's WAV format handler "PCM-16KHZ": 16 kHz mono 16-bit PCM.
// It is registered in the WAV format factories under the tag 2 and the name
// "PCM-16KHZ" (the tag is only its key there: the files written through it
// are ordinary PCM files whose header carries tag 1).
#pragma once

#include <ptclib/pwavfile.h>

class PWAVFileFormatPCM16KHZ : public PWAVFileFormat {
  PCLASSINFO(PWAVFileFormatPCM16KHZ, PWAVFileFormat)

 public:
  static constexpr unsigned RegisteredTag = 2;
  static const char* const Name;  // "PCM-16KHZ"

  unsigned GetFormat() const override { return RegisteredTag; }
  PString GetFormatString() const override { return Name; }
  PString GetDescription() const override { return "PCM 16KHZ"; }
  void CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader) override;
  // Reads and writes are the base's: the file's raw ones.
};

// Registers the handler in both factories (once; later calls do nothing).
// The media engine's library does it when it is loaded.
void RegisterPCM16KHZWavFormat();
