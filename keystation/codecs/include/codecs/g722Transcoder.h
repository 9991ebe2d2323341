// G.722 at 64 kbit/s against the 16 kHz "PCM16KHZ", in 40-octet frames
// ("G.722-64.00k", 5 ms) and 8-octet frames ("G.722LL-64.00k", 1 ms). The
// two formats carry the same bit stream; each transcoder owns one codec
// state for the life of its stream.
#pragma once

#include <codecs/framedTranscoder.h>
#include <g722/g722.h>

const OpalAudioFormat& GetOpalG722_64K();
const OpalAudioFormat& GetOpalG722LL_64K();

class Opal_G722_Transcoder : public XambOpalFramedTranscoder {
  PCLASSINFO(Opal_G722_Transcoder, XambOpalFramedTranscoder)

 public:
  Opal_G722_Transcoder(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                       PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame);

 protected:
  G722State m_state;
};

// Decodes in 64 kbit/s mode. A lost frame is the base's zero samples and
// leaves the codec state as it was.
class Opal_G722_Decoder : public Opal_G722_Transcoder {
  PCLASSINFO(Opal_G722_Decoder, Opal_G722_Transcoder)

 public:
  Opal_G722_Decoder(const OpalMediaFormat& inputMediaFormat, PINDEX inputBytesPerFrame);
  using XambOpalFramedTranscoder::ConvertFrame;
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
};

// The silent frame is the base's zero octets: the system's silence marker.
class Opal_G722_Encoder : public Opal_G722_Transcoder {
  PCLASSINFO(Opal_G722_Encoder, Opal_G722_Transcoder)

 public:
  Opal_G722_Encoder(const OpalMediaFormat& outputMediaFormat, PINDEX outputBytesPerFrame);
  using XambOpalFramedTranscoder::ConvertFrame;
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
};

class Opal_G722_PCM : public Opal_G722_Decoder {
  PCLASSINFO(Opal_G722_PCM, Opal_G722_Decoder)

 public:
  Opal_G722_PCM();
};

class Opal_PCM_G722 : public Opal_G722_Encoder {
  PCLASSINFO(Opal_PCM_G722, Opal_G722_Encoder)

 public:
  Opal_PCM_G722();
};

class Opal_G722LL_PCM : public Opal_G722_Decoder {
  PCLASSINFO(Opal_G722LL_PCM, Opal_G722_Decoder)

 public:
  Opal_G722LL_PCM();
};

class Opal_PCM_G722LL : public Opal_G722_Encoder {
  PCLASSINFO(Opal_PCM_G722LL, Opal_G722_Encoder)

 public:
  Opal_PCM_G722LL();
};
