// WAV files through libsndfile.
#include <ptclib/pwavfile.h>
#include <ptlib/trace.h>

#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <algorithm>

namespace {

SNDFILE* File(void* handle)
{
  return static_cast<SNDFILE*>(handle);
}

// The WAV format tag that a libsndfile sub-format is stored under.
unsigned FormatTag(int format)
{
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
      return 1;
    case SF_FORMAT_MS_ADPCM:
      return 2;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return 3;
    case SF_FORMAT_ALAW:
      return 6;
    case SF_FORMAT_ULAW:
      return 7;
    case SF_FORMAT_IMA_ADPCM:
      return 0x11;
    case SF_FORMAT_GSM610:
      return 0x31;
    default:
      return 0;
  }
}

}  // namespace

template <>
PWAVFileFormatByFormatFactory& PWAVFileFormatByFormatFactory::GetInstance()
{
  // Built on first use, so it is ready even for registrations that run during static
  // initialisation, whatever the order of the source files.
  static PWAVFileFormatByFormatFactory factory;
  return factory;
}

template <>
PWAVFileFormatByIDFactory& PWAVFileFormatByIDFactory::GetInstance()
{
  static PWAVFileFormatByIDFactory factory;
  return factory;
}

// len goes in as the bytes wanted and comes out as the bytes moved. This calls RawRead rather than
// Read, since Read would hand the request straight back to the handler and never end.
bool PWAVFileFormat::Read(PWAVFile& file, void* buf, PINDEX& len)
{
  const bool ok = file.RawRead(buf, len);
  len = file.GetLastReadCount();
  return ok;
}

bool PWAVFileFormat::Write(PWAVFile& file, const void* buf, PINDEX& len)
{
  const bool ok = file.RawWrite(buf, len);
  len = file.GetLastWriteCount();
  return ok;
}

PWAVFile::PWAVFile() = default;

PWAVFile::PWAVFile(const PString& name, OpenMode mode)
{
  Open(name, mode);
}

PWAVFile::PWAVFile(const PString& formatName, const PString& name, OpenMode mode)
{
  // The handler must be in place before Open, which takes the layout of a new file from it. With
  // an unknown name nothing is opened and only the error is set.
  if (SetFormat(formatName))
    Open(name, mode);
  else
    Fail("no WAV format \"" + std::string(formatName) + "\"", LastGeneralError);
}

// The current handler is replaced only once a new one has been created, so an unknown name leaves
// the old one in use.
bool PWAVFile::SetFormat(const PString& formatName)
{
  std::unique_ptr<PWAVFileFormat> handler(PWAVFileFormatByIDFactory::CreateInstance(formatName));
  if (handler == nullptr)
    return false;
  formatHandler = std::move(handler);
  return true;
}

bool PWAVFile::SetFormat(unsigned formatTag)
{
  std::unique_ptr<PWAVFileFormat> handler(PWAVFileFormatByFormatFactory::CreateInstance(formatTag));
  if (handler == nullptr)
    return false;
  formatHandler = std::move(handler);
  return true;
}

PString PWAVFile::GetFormatString() const
{
  return formatHandler != nullptr ? formatHandler->GetFormatString() : PString();
}

PWAVFile::~PWAVFile()
{
  Close();
}

// Stores the text under the code Miscellaneous, the one code for which GetErrorText returns it,
// and passes on the result so that callers can return it directly.
bool PWAVFile::Fail(const std::string& text, ErrorGroup group)
{
  errorText = text;
  return SetErrorValues(Miscellaneous, 0, group);
}

// Closes a file already open, settles the layout when writing, and fills the members that describe
// the stream only after libsndfile's answer has passed the checks. On failure handle therefore
// stays null. sampleRate also serves as input: writing without a handler uses the value it holds,
// with one channel.
bool PWAVFile::Open(const PString& name, OpenMode mode)
{
  Close();
  filePath = name;
  writing = mode != ReadOnly;
  // libsndfile wants the format zero when it opens a file for reading, and fills the structure in
  // itself.
  SF_INFO info{};
  if (writing) {
    unsigned rate = sampleRate;
    unsigned channelCount = 1;
    if (formatHandler != nullptr) {
      // The handler's header gives the layout; only 16-bit PCM is written.
      PWAV::FMTChunk header;
      PBYTEArray extended;
      formatHandler->CreateHeader(header, extended);
      if (header.format != fmt_PCM || header.bitsPerSample != 16 || header.numChannels == 0)
        return Fail("format " + std::string(formatHandler->GetFormatString()) + " cannot be written", LastGeneralError);
      rate = header.sampleRate;
      channelCount = header.numChannels;
    }
    if (rate == 0)
      return Fail("sample rate 0", LastGeneralError);
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channelCount);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  }
  SNDFILE* file = sf_open(name, writing ? SFM_WRITE : SFM_READ, &info);
  if (file == nullptr) {
    const std::string why = sf_strerror(nullptr);
    PTRACE(2, "WAV\tCannot open \"" << name << "\": " << why);
    return Fail(why, LastGeneralError);
  }
  const int type = info.format & SF_FORMAT_TYPEMASK;
  if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) {
    sf_close(file);
    PTRACE(2, "WAV\t\"" << name << "\" is no WAV file");
    return Fail("not a WAV file", LastGeneralError);
  }
  // Later code divides by 2 * channels, so a count of zero must not get past here.
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    return Fail("no samples described", LastGeneralError);
  }
  handle = file;
  sampleRate = static_cast<unsigned>(info.samplerate);
  channels = static_cast<unsigned>(info.channels);
  formatTag = FormatTag(info.format);
  frames = writing ? 0 : info.frames;
  position = 0;
  errorText.clear();
  return SetErrorValues(NoError, 0);
}

bool PWAVFile::Close()
{
  if (handle == nullptr)
    return true;
  // The handle is cleared even when sf_close reports an error, so a second Close does nothing and
  // succeeds.
  const int err = sf_close(File(handle));
  handle = nullptr;
  return err == 0;
}

bool PWAVFile::Read(void* buf, PINDEX len)
{
  if (formatHandler == nullptr)
    return RawRead(buf, len);
  const bool ok = formatHandler->Read(*this, buf, len);
  m_lastReadCount = len;
  return ok;
}

bool PWAVFile::Write(const void* buf, PINDEX len)
{
  if (formatHandler == nullptr)
    return RawWrite(buf, len);
  const bool ok = formatHandler->Write(*this, buf, len);
  m_lastWriteCount = len;
  return ok;
}

bool PWAVFile::RawRead(void* buf, PINDEX len)
{
  m_lastReadCount = 0;
  if (handle == nullptr || writing)
    return Fail("not open for reading", LastReadError);
  if (buf == nullptr || len < 0)
    return SetErrorValues(BadParameter, 0, LastReadError);
  // Only whole frames are read: with 2 channels a frame is 4 bytes, so a len of 10 asks for 2
  // frames and 8 bytes.
  const sf_count_t want = len / static_cast<PINDEX>(2 * channels);
  const sf_count_t got = want > 0 ? sf_readf_short(File(handle), static_cast<short*>(buf), want) : 0;
  position += got;
  m_lastReadCount = static_cast<PINDEX>(got * 2 * channels);
  // At the end of the file this returns false with NoError set; a len shorter than one frame
  // returns true with a count of 0.
  return SetErrorValues(NoError, 0, LastReadError) && (got > 0 || want == 0);
}

bool PWAVFile::RawWrite(const void* buf, PINDEX len)
{
  m_lastWriteCount = 0;
  if (handle == nullptr || !writing)
    return Fail("not open for writing", LastWriteError);
  if (buf == nullptr || len < 0)
    return SetErrorValues(BadParameter, 0, LastWriteError);
  const sf_count_t n = len / static_cast<PINDEX>(2 * channels);
  const sf_count_t put = n > 0 ? sf_writef_short(File(handle), static_cast<const short*>(buf), n) : 0;
  position += put;
  // Writing over earlier frames after a SetPosition must not shrink the length.
  frames = std::max(frames, position);
  m_lastWriteCount = static_cast<PINDEX>(put * 2 * channels);
  if (put != n)
    return Fail(sf_strerror(File(handle)), LastWriteError);
  return SetErrorValues(NoError, 0, LastWriteError);
}

bool PWAVFile::SetPosition(int64_t pos)
{
  if (handle == nullptr || pos < 0)
    return false;
  // pos counts bytes of 16-bit samples and is rounded down to a whole frame: 10 with 2 channels
  // seeks to frame 2.
  const sf_count_t frame = pos / static_cast<int64_t>(2 * channels);
  const sf_count_t at = sf_seek(File(handle), frame, SEEK_SET);
  if (at < 0)
    return false;
  position = at;
  return true;
}

int64_t PWAVFile::GetPosition() const
{
  return position * 2 * channels;
}

// The size as RawRead would deliver it, not as stored: 100 frames of 8-bit mono give 200 bytes.
int64_t PWAVFile::GetDataLength() const
{
  return frames * 2 * channels;
}

PString PWAVFile::GetErrorText(ErrorGroup group) const
{
  if (!errorText.empty() && GetErrorCode(group) == Miscellaneous)
    return PString(errorText);
  return PChannel::GetErrorText(group);
}

bool PWAVFile::LoadSamples(const PString& file, unsigned toChannels, unsigned toRate, std::vector<int16_t>& samples,
                           PString* error)
{
  samples.clear();
  PWAVFile wav(file, ReadOnly);
  if (!wav.IsOpen() || toChannels == 0 || toRate == 0) {
    if (error != nullptr)
      *error = wav.IsOpen() ? PString("no channel count or rate") : wav.GetErrorText();
    return false;
  }
  const unsigned fromChannels = std::max(1u, wav.GetChannels());
  std::vector<int16_t> raw(static_cast<size_t>(std::max<int64_t>(0, wav.GetDataLength() / 2)));
  if (!raw.empty() && !wav.Read(raw.data(), static_cast<PINDEX>(raw.size() * 2))) {
    if (error != nullptr)
      *error = wav.GetErrorText();
    return false;
  }
  // Keeps only what was really read, which may be less than the header promised.
  raw.resize(static_cast<size_t>(wav.GetLastReadCount() / 2));

  const size_t frames = raw.size() / fromChannels;
  std::vector<int16_t> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    // Averages the channels in an int, which holds sums that 16 bits could not: 30000 and 20000
    // add up to 50000 and give 25000.
    int sum = 0;
    for (unsigned c = 0; c < fromChannels; ++c)
      sum += raw[f * fromChannels + c];
    mono[f] = static_cast<int16_t>(sum / static_cast<int>(fromChannels));
  }

  std::vector<int16_t> resampled;
  if (wav.GetSampleRate() == toRate || mono.empty()) {
    resampled = std::move(mono);
  } else {
    int err = 0;
    SpeexResamplerState* rs = speex_resampler_init(1, wav.GetSampleRate(), toRate, 5, &err);
    if (rs == nullptr) {
      if (error != nullptr)
        *error = speex_resampler_strerror(err);
      return false;
    }
    // The 64 samples of slack leave room beyond the plain ratio: 8000 samples from 8000 to 16000
    // Hz reserve 16064. Multiplying in 64 bits avoids overflow where size_t has 32.
    resampled.resize(static_cast<size_t>(static_cast<uint64_t>(mono.size()) * toRate / wav.GetSampleRate() + 64));
    spx_uint32_t inLen = static_cast<spx_uint32_t>(mono.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(resampled.size());
    // outLen goes in as the room available and comes back as the samples produced, to which the
    // buffer is then cut.
    speex_resampler_process_int(rs, 0, mono.data(), &inLen, resampled.data(), &outLen);
    speex_resampler_destroy(rs);
    resampled.resize(outLen);
  }

  samples.resize(resampled.size() * toChannels);
  for (size_t f = 0; f < resampled.size(); ++f)
    for (unsigned c = 0; c < toChannels; ++c)
      samples[f * toChannels + c] = resampled[f];
  return true;
}
