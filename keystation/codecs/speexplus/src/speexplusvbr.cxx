/*
 * Sets up wide-band Speex at a variable bit rate and leaves the unit packing and coding to the
 * shared unit transcoder.
 */
#include <speexplus/speexUnits.h>

#include <codecs/pcmFormats.h>

Opal_Speex_VBR_Decoder::Opal_Speex_VBR_Decoder(const OpalMediaFormat& format)
    : Opal_Speex_VBR_Transcoder(format, GetOpalPCM16KHZ(), Decoder)
{
  SetDecoderSizes(5);
}

// A length byte of 0 fails the check.
bool Opal_Speex_VBR_Decoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  return DecodePayload(input, output, true, "VBR");
}

Opal_Speex_VBR_Encoder::Opal_Speex_VBR_Encoder(const OpalMediaFormat& format, int quality)
    : Opal_Speex_VBR_Transcoder(GetOpalPCM16KHZ(), format, Encoder)
{
  int vbr = 1, bitRate = 0;
  float vbrQuality = static_cast<float>(quality);
  speex_encoder_ctl(m_state, SPEEX_SET_VBR, &vbr);
  // Speex takes the VBR quality as a float, unlike the integer of SPEEX_SET_QUALITY.
  speex_encoder_ctl(m_state, SPEEX_SET_VBR_QUALITY, &vbrQuality);
  speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &bitRate);
  // This rate sets the nominal frame size and the length of silent units; coded frames vary in
  // length.
  SetEncoderSizes(bitRate);
}
