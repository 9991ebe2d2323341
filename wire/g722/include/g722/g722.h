// ITU-T G.722 (7 kHz audio coding within 64 kbit/s): sub-band ADPCM in its
// fixed-point form, bit-exact with the ITU-T reference.
//
// Plain functions over a plain state record: no allocation, no globals but
// the constant tables, no locks. One record per coding direction; the
// caller owns it and resets it once before the stream starts.
//
// Two interfaces share the record:
// - G722ResetEncoder / G722Encode and G722ResetDecoder / G722Decode work on
//   buffers of samples and code octets;
// - g722_encode, lsbcod, hsbcod, lsbdec, hsbdec, qmf_tx and qmf_rx are the
//   building blocks underneath, for callers that drive the sub-bands
//   themselves (the reset flag of a sub-band coder resets its half).
//
// Code octet: bits 7-6 the higher sub-band code, bits 5-0 the lower one.
// Samples are 16-bit signed PCM at 16 kHz; the QMFs pass the two sub-band
// signals at half the input scale, limited to -16384..16383.
#pragma once

#include <cstdint>

struct G722State {
  // Lower sub-band.
  int16_t al1, al2;  // pole predictor coefficients
  int16_t bl[6];  // zero predictor coefficients BL1..BL6
  int16_t detl;  // quantiser scale factor
  int16_t dlt[7];  // quantised difference signal, DLT0 (newest) .. DLT6
  int16_t nbl;  // logarithmic scale factor
  int16_t plt[3];  // partial reconstructed signal PLT0..PLT2
  int16_t rlt[3];  // reconstructed signal RLT0..RLT2

  // Higher sub-band.
  int16_t ah1, ah2;
  int16_t bh[6];
  int16_t deth;
  int16_t dh[7];
  int16_t ph[3];
  int16_t rh[3];

  // Signal estimates and predictor outputs.
  int16_t sl, spl, szl;
  int16_t nbh;
  int16_t sh, sph, szh;

  // Transmit QMF: the last 24 input samples, oldest first. The delay line
  // is zeroed on first use after a reset.
  int16_t qmfTxCleared;
  int16_t qmfTx[24];
  // Receive QMF: the last 12 pairs of band difference and sum (rL - rH,
  // rL + rH), oldest first; zeroed likewise.
  int16_t qmfRxCleared;
  int16_t qmfRx[24];
};

// Buffer interface ----------------------------------------------------------

// Resets the encoder variables of both sub-bands and the transmit QMF.
void G722ResetEncoder(G722State* state);
// Encodes pairs of samples into one code octet each (64 kbit/s) and returns
// the number of octets: nsamples / 2. A last odd sample is ignored.
int G722Encode(const int16_t* samples, uint8_t* code, int nsamples, G722State* state);

// Resets the decoder variables of both sub-bands and the receive QMF.
void G722ResetDecoder(G722State* state);
// Decodes noctets code octets into 2 * noctets samples (time order) and
// returns that count. mode: 0 or 1 = 64 kbit/s, 2 = 56 kbit/s, anything
// else = 48 kbit/s (how many lower-band code bits the decoder uses).
int G722Decode(const uint8_t* code, int16_t* samples, int mode, int noctets, G722State* state);

// Building blocks --------------------------------------------------------------

// The encoding loop: the same as G722Encode.
int g722_encode(const int16_t* samples, uint8_t* code, int nsamples, G722State* state);

// Transmit QMF: one pair of input samples (xin0 first in time) gives the
// lower- and higher-band signals.
void qmf_tx(int16_t xin0, int16_t xin1, int16_t* xl, int16_t* xh, G722State* state);
// Receive QMF: the two reconstructed band signals give two output samples,
// xout1 first in time.
void qmf_rx(int16_t rl, int16_t rh, int16_t* xout1, int16_t* xout2, G722State* state);

// Sub-band ADPCM encoders: one band sample in, its code out (6 bits lower,
// 2 bits higher). With rs set they reset their half of the state (the lower
// one also the transmit QMF) and return 0.
int16_t lsbcod(int16_t xl, int rs, G722State* state);
int16_t hsbcod(int16_t xh, int rs, G722State* state);

// Sub-band ADPCM decoders: one code in, the reconstructed band signal out.
// lsbdec reads the low 6 bits of ilr and decodes them in the given mode
// (as G722Decode); hsbdec reads the low 2 bits of ih. With rs set they
// reset their half of the state (the lower one also the receive QMF) and
// return 0.
int16_t lsbdec(int16_t ilr, int mode, int rs, G722State* state);
int16_t hsbdec(int16_t ih, int rs, G722State* state);
