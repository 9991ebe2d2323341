// ITU-T G.711 (mu-law and A-law) and the transcoders between the two G.711
// formats and PCM-16. Frames are single samples: one code byte against one
// 16-bit sample in host byte order.
#pragma once

#include <opal/transcoders.h>

// The G.711 sample conversions.
BYTE G711_EncodeULaw(short sample);
short G711_DecodeULaw(BYTE code);
BYTE G711_EncodeALaw(short sample);
short G711_DecodeALaw(BYTE code);

class Opal_G711_uLaw_PCM : public OpalFramedTranscoder {
  PCLASSINFO(Opal_G711_uLaw_PCM, OpalFramedTranscoder)

 public:
  Opal_G711_uLaw_PCM();
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
  bool ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples) override;
};

class Opal_PCM_G711_uLaw : public OpalFramedTranscoder {
  PCLASSINFO(Opal_PCM_G711_uLaw, OpalFramedTranscoder)

 public:
  Opal_PCM_G711_uLaw();
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
  bool ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples) override;
  bool ConvertSilentFrame(BYTE* output) override;
};

class Opal_G711_ALaw_PCM : public OpalFramedTranscoder {
  PCLASSINFO(Opal_G711_ALaw_PCM, OpalFramedTranscoder)

 public:
  Opal_G711_ALaw_PCM();
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
  bool ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples) override;
};

class Opal_PCM_G711_ALaw : public OpalFramedTranscoder {
  PCLASSINFO(Opal_PCM_G711_ALaw, OpalFramedTranscoder)

 public:
  Opal_PCM_G711_ALaw();
  bool ConvertFrame(const BYTE* input, BYTE* output) override;
  bool ConvertBlock(const BYTE* input, BYTE* output, PINDEX samples) override;
  bool ConvertSilentFrame(BYTE* output) override;
};
