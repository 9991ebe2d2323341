#include <mediaengine/wavFileFormat.h>

#include <mutex>

const char* const PWAVFileFormatPCM16KHZ::Name = "PCM-16KHZ";

void PWAVFileFormatPCM16KHZ::CreateHeader(PWAV::FMTChunk& header, PBYTEArray& extendedHeader)
{
  header.hdrLen = 16;
  header.format = PWAVFile::fmt_PCM;
  header.numChannels = 1;
  header.sampleRate = 16000;
  header.bytesPerSec = 32000;
  header.bytesPerSample = 2;
  header.bitsPerSample = 16;
  extendedHeader.SetSize(0);
}

void RegisterPCM16KHZWavFormat()
{
  // The workers live until the process exits, as the factories do.
  static std::once_flag once;
  std::call_once(once, [] {
    static PWAVFileFormatByFormatFactory::Worker<PWAVFileFormatPCM16KHZ> byTag(PWAVFileFormatPCM16KHZ::RegisteredTag);
    static PWAVFileFormatByIDFactory::Worker<PWAVFileFormatPCM16KHZ> byName(PWAVFileFormatPCM16KHZ::Name);
  });
}

namespace {
// Registered when the media engine's library is loaded.
[[maybe_unused]] const bool registered = (RegisterPCM16KHZWavFormat(), true);
}  // namespace
