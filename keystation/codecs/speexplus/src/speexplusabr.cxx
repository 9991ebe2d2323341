/*
 * Sets up wide-band Speex at an average bit rate and leaves the unit packing and coding to the
 * shared unit transcoder.
 */
#include <speexplus/speexUnits.h>

#include <codecs/pcmFormats.h>

Opal_Speex_ABR_Decoder::Opal_Speex_ABR_Decoder(const OpalMediaFormat& format)
    : Opal_Speex_ABR_Transcoder(format, GetOpalPCM16KHZ(), Decoder)
{
  SetDecoderSizes(8);
}

bool Opal_Speex_ABR_Decoder::Convert(const RTP_DataFrame& input, RTP_DataFrame& output)
{
  // With false, a zero length byte counts as a unit instead of failing the check.
  return DecodePayload(input, output, false, "ABR");
}

// The average target is the bit rate that Speex reports for the quality.
Opal_Speex_ABR_Encoder::Opal_Speex_ABR_Encoder(const OpalMediaFormat& format, int quality)
    : Opal_Speex_ABR_Transcoder(GetOpalPCM16KHZ(), format, Encoder)
{
  int bitRate = 0;
  // Quality goes first, because the rate read next becomes both the ABR target and the basis of
  // the frame size.
  speex_encoder_ctl(m_state, SPEEX_SET_QUALITY, &quality);
  speex_encoder_ctl(m_state, SPEEX_GET_BITRATE, &bitRate);
  speex_encoder_ctl(m_state, SPEEX_SET_ABR, &bitRate);
  SetEncoderSizes(bitRate);
}
