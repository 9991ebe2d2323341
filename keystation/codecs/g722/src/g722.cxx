// G.722 sub-band ADPCM. Every block below is one of the Recommendation's
// computational blocks (QUANTL, INVQAL, LOGSCL, SCALEL, UPPOL1/2, UPZERO,
// FILTEP, FILTEZ, ...), computed with the ITU-T basic operators: 16-bit
// results saturate, the Q15 multiply saturates, shifts saturate.
#include <g722/g722.h>

#include <cstring>

namespace {

// Basic operators ----------------------------------------------------------

inline int16_t Sat16(int32_t v)
{
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

inline int32_t Sat32(int64_t v)
{
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

inline int16_t Add(int16_t a, int16_t b)
{
  return Sat16(int32_t(a) + b);
}

inline int16_t Sub(int16_t a, int16_t b)
{
  return Sat16(int32_t(a) - b);
}

inline int16_t Negate(int16_t a)
{
  return Sat16(-int32_t(a));
}

// Q15 multiply: (a * b) >> 15, saturated (only -32768 * -32768 needs it).
inline int16_t Mult(int16_t a, int16_t b)
{
  return Sat16((int32_t(a) * b) >> 15);
}

// Left shift with saturation; a negative count shifts right.
inline int16_t Shl(int16_t a, int n)
{
  if (n < 0)
    return static_cast<int16_t>(a >> (n < -15 ? 15 : -n));
  return Sat16(int32_t(a) << (n > 16 ? 16 : n));
}

// Arithmetic right shift; a negative count shifts left with saturation.
inline int16_t Shr(int16_t a, int n)
{
  return n < 0 ? Shl(a, -n) : static_cast<int16_t>(a >> (n > 15 ? 15 : n));
}

// The sub-band signal range.
inline int16_t Limit(int16_t v)
{
  return v > 16383 ? 16383 : (v < -16384 ? -16384 : v);
}

// Magnitude of a difference signal as the quantisers take it: the value
// itself when positive, its ones' complement when negative.
inline int16_t Magnitude(int16_t e)
{
  return e >= 0 ? e : static_cast<int16_t>(~e);
}

// Tables of the Recommendation ---------------------------------------------

// Lower band: decision levels of the 6-bit quantiser (Q9 of the step size),
// and its output codes for negative and positive differences by interval.
const int16_t kQ6[31] = {0,   35,  72,  110,  150,  190,  233,  276,  323,  370,  422,  473,  530,  587,  650, 714,
                         786, 858, 940, 1023, 1121, 1219, 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0};
const int16_t kIln[31] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                          18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
const int16_t kIlp[31] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                          46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};

// Inverse quantiser outputs (Q12 of the step size, as 8 x the Q9 levels),
// indexed by the 4-, 5- or 6-bit code. Codes that the encoder never sends
// decode as the innermost negative level (4 and 5 bits: zero and the
// smallest negative level).
const int16_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                          20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
const int16_t kQm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184, -6864, -5712, -4696,
                          -3784, -2960, -2208,  -1520,  -880,   23352,  17560, 14120, 11664, 9752,  8184,
                          6864,  5712,  4696,   3784,   2960,   2208,   1520,  880,   280,   -280};
const int16_t kQm6[64] = {-136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
                          -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
                          -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
                          21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
                          7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
                          2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};

// Log scale factor multipliers by the magnitude of the 4-bit code.
const int16_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
const int16_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};

// Higher band: output levels, codes by interval and scale factor multipliers.
const int16_t kQm2[4] = {-7408, -1616, 7408, 1616};
const int16_t kIhn[3] = {0, 1, 0};
const int16_t kIhp[3] = {0, 3, 2};
const int16_t kRh2[4] = {2, 1, 2, 1};
const int16_t kWh[3] = {0, -214, 798};

// Antilog table of the scale factor: 2048 * 2^(i/32).
const int16_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                          2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                          3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// QMF coefficients h0..h23 (Q13).
const int16_t kQmf[24] = {3,    -11, -11,  53,   12,  -156, 32,   362, -210, -805, 951, 3876,
                          3876, 951, -805, -210, 362, 32,   -156, 12,  53,   -11,  -11, 3};

// ADPCM blocks ---------------------------------------------------------------

// One sub-band's adaptive predictor: the variables that both bands have.
struct Band {
  int16_t& a1;
  int16_t& a2;
  int16_t* b;  // 6
  int16_t* d;  // 7: quantised difference, newest first
  int16_t* p;  // 3: partial reconstruction
  int16_t* r;  // 3: reconstruction
  int16_t& s;  // signal estimate
  int16_t& sp;  // pole-section output
  int16_t& sz;  // zero-section output
};

Band Lower(G722State* st)
{
  return Band{st->al1, st->al2, st->bl, st->dlt, st->plt, st->rlt, st->sl, st->spl, st->szl};
}

Band Upper(G722State* st)
{
  return Band{st->ah1, st->ah2, st->bh, st->dh, st->ph, st->rh, st->sh, st->sph, st->szh};
}

// UPPOL2: second pole coefficient.
int16_t Uppol2(int16_t a1, int16_t a2, int16_t p0, int16_t p1, int16_t p2)
{
  int16_t sg0 = p0 >> 15, sg1 = p1 >> 15, sg2 = p2 >> 15;
  int16_t wd1 = Shl(a1, 2);
  int16_t wd2 = sg0 == sg1 ? Negate(wd1) : wd1;
  wd2 = Shr(wd2, 7);
  int16_t wd3 = sg0 == sg2 ? 128 : -128;
  int16_t apl2 = Add(Add(wd2, wd3), Mult(a2, 32512));
  return apl2 > 12288 ? 12288 : (apl2 < -12288 ? -12288 : apl2);
}

// UPPOL1: first pole coefficient, bounded by the new second one.
int16_t Uppol1(int16_t a1, int16_t apl2, int16_t p0, int16_t p1)
{
  int16_t sg0 = p0 >> 15, sg1 = p1 >> 15;
  int16_t wd1 = sg0 == sg1 ? 192 : -192;
  int16_t apl1 = Add(wd1, Mult(a1, 32640));
  int16_t wd3 = Sub(15360, apl2);
  if (apl1 > wd3)
    return wd3;
  if (apl1 < -wd3)
    return Negate(wd3);
  return apl1;
}

// Everything after the quantised difference d0 is known: reconstruction,
// predictor adaptation (UPPOL2, UPPOL1, UPZERO), the delays and the next
// signal estimate (FILTEP, FILTEZ, PREDIC).
void AdaptPredictor(Band band, int16_t d0)
{
  // PARREC and RECONS with the estimate made for this sample.
  band.p[0] = Add(d0, band.sz);
  band.r[0] = Add(band.s, d0);
  band.d[0] = d0;

  int16_t a2 = Uppol2(band.a1, band.a2, band.p[0], band.p[1], band.p[2]);
  band.a1 = Uppol1(band.a1, a2, band.p[0], band.p[1]);
  band.a2 = a2;

  // UPZERO: sign-sign update with leakage.
  int16_t wd1 = d0 == 0 ? 0 : 128;
  int16_t sg0 = d0 >> 15;
  for (int i = 0; i < 6; ++i) {
    int16_t wd2 = (band.d[i + 1] >> 15) == sg0 ? wd1 : static_cast<int16_t>(-wd1);
    band.b[i] = Add(wd2, Mult(band.b[i], 32640));
  }

  // DELAYA.
  for (int i = 6; i > 0; --i)
    band.d[i] = band.d[i - 1];
  band.p[2] = band.p[1];
  band.p[1] = band.p[0];
  band.r[2] = band.r[1];
  band.r[1] = band.r[0];

  // FILTEP, FILTEZ, PREDIC.
  band.sp = Add(Mult(band.a1, Add(band.r[1], band.r[1])), Mult(band.a2, Add(band.r[2], band.r[2])));
  int16_t sz = 0;
  for (int i = 0; i < 6; ++i)
    sz = Add(sz, Mult(band.b[i], Add(band.d[i + 1], band.d[i + 1])));
  band.sz = sz;
  band.s = Add(band.sp, band.sz);
}

// LOGSCL + SCALEL (shift 8) and LOGSCH + SCALEH (shift 10): the next
// logarithmic scale factor and its step size.
int16_t NextLogScale(int16_t nb, int16_t w, int16_t max)
{
  int16_t nbp = Add(Mult(nb, 32512), w);
  return nbp < 0 ? 0 : (nbp > max ? max : nbp);
}

int16_t StepSize(int16_t nbp, int shift)
{
  int16_t wd1 = Shr(nbp, 6) & 31;
  int16_t wd2 = Shr(nbp, 11);
  return Shl(Shr(kIlb[wd1], shift - wd2), 2);
}

void ResetBand(Band band, int16_t& det, int16_t& nb, int16_t detReset)
{
  band.a1 = band.a2 = 0;
  std::memset(band.b, 0, 6 * sizeof(int16_t));
  std::memset(band.d, 0, 7 * sizeof(int16_t));
  std::memset(band.p, 0, 3 * sizeof(int16_t));
  std::memset(band.r, 0, 3 * sizeof(int16_t));
  band.s = band.sp = band.sz = 0;
  det = detReset;
  nb = 0;
}

void ResetLower(G722State* st)
{
  ResetBand(Lower(st), st->detl, st->nbl, 32);
}

void ResetUpper(G722State* st)
{
  ResetBand(Upper(st), st->deth, st->nbh, 8);
}

// Lower band: the step for the next sample and the predictor, given the
// 6-bit code of this one (the adaptation always uses its 4-bit form).
void UpdateLower(G722State* st, int16_t il)
{
  int16_t ril = il >> 2;
  int16_t dlt = Mult(st->detl, kQm4[ril]);  // INVQAL
  st->nbl = NextLogScale(st->nbl, kWl[kRl42[ril]], 18432);
  st->detl = StepSize(st->nbl, 8);
  AdaptPredictor(Lower(st), dlt);
}

void UpdateUpper(G722State* st, int16_t ih)
{
  int16_t dh = Mult(st->deth, kQm2[ih]);  // INVQAH
  st->nbh = NextLogScale(st->nbh, kWh[kRh2[ih]], 22528);
  st->deth = StepSize(st->nbh, 10);
  AdaptPredictor(Upper(st), dh);
}

// Products of the QMF: 12 of the 24 taps (every second one, from first)
// against every second delay line entry. No sum of 12 such products can
// leave the 32-bit range, so the accumulation needs no saturation.
inline int32_t QmfTaps(const int16_t* coef, const int16_t* line)
{
  int32_t acc = 0;
  for (int i = 0; i < 24; i += 2)
    acc += 2 * int32_t(coef[i]) * line[i];
  return acc;
}

}  // namespace

// Building blocks ------------------------------------------------------------

void qmf_tx(int16_t xin0, int16_t xin1, int16_t* xl, int16_t* xh, G722State* st)
{
  if (!st->qmfTxCleared) {
    std::memset(st->qmfTx, 0, sizeof(st->qmfTx));
    st->qmfTxCleared = 1;
  }
  std::memmove(st->qmfTx + 2, st->qmfTx, 22 * sizeof(int16_t));
  st->qmfTx[0] = xin1;  // newest
  st->qmfTx[1] = xin0;
  // Even taps take the samples x(j-2i), odd taps x(j-2i-1).
  int32_t accA = QmfTaps(kQmf, st->qmfTx);
  int32_t accB = QmfTaps(kQmf + 1, st->qmfTx + 1);
  int32_t low = Sat32(int64_t(accA) + accB);
  int32_t high = Sat32(int64_t(accA) - accB);
  *xl = Limit(Sat16(Sat32(int64_t(low) * 2) >> 16));
  *xh = Limit(Sat16(Sat32(int64_t(high) * 2) >> 16));
}

void qmf_rx(int16_t rl, int16_t rh, int16_t* xout1, int16_t* xout2, G722State* st)
{
  if (!st->qmfRxCleared) {
    std::memset(st->qmfRx, 0, sizeof(st->qmfRx));
    st->qmfRxCleared = 1;
  }
  std::memmove(st->qmfRx + 2, st->qmfRx, 22 * sizeof(int16_t));
  st->qmfRx[0] = Sub(rl, rh);  // xd(j)
  st->qmfRx[1] = Add(rl, rh);  // xs(j)
  // xout(j) from the difference signal with the even taps, xout(j+1) from
  // the sum signal with the odd taps.
  int32_t accA = QmfTaps(kQmf, st->qmfRx);
  int32_t accB = QmfTaps(kQmf + 1, st->qmfRx + 1);
  *xout1 = static_cast<int16_t>(Sat32(int64_t(accA) * 16) >> 16);
  *xout2 = static_cast<int16_t>(Sat32(int64_t(accB) * 16) >> 16);
}

int16_t lsbcod(int16_t xl, int rs, G722State* st)
{
  if (rs) {
    ResetLower(st);
    st->qmfTxCleared = 0;
    return 0;
  }
  // SUBTRA, QUANTL.
  int16_t el = Sub(xl, st->sl);
  int16_t wd = Magnitude(el);
  int mil = 1;
  while (mil < 30 && wd >= static_cast<int16_t>((int32_t(kQ6[mil]) * st->detl) >> 12))
    ++mil;
  int16_t il = el < 0 ? kIln[mil] : kIlp[mil];
  UpdateLower(st, il);
  return il;
}

int16_t hsbcod(int16_t xh, int rs, G722State* st)
{
  if (rs) {
    ResetUpper(st);
    return 0;
  }
  // SUBTRA, QUANTH.
  int16_t eh = Sub(xh, st->sh);
  int16_t wd = Magnitude(eh);
  int mih = wd >= static_cast<int16_t>((564 * int32_t(st->deth)) >> 12) ? 2 : 1;
  int16_t ih = eh < 0 ? kIhn[mih] : kIhp[mih];
  UpdateUpper(st, ih);
  return ih;
}

int16_t lsbdec(int16_t ilr, int mode, int rs, G722State* st)
{
  if (rs) {
    ResetLower(st);
    st->qmfRxCleared = 0;
    return 0;
  }
  int16_t il = ilr & 63;
  // INVQBL: the output uses as many code bits as the mode carries.
  int16_t level = mode == 0 || mode == 1 ? kQm6[il] : (mode == 2 ? kQm5[il >> 1] : kQm4[il >> 2]);
  int16_t rl = Limit(Add(st->sl, Mult(st->detl, level)));
  UpdateLower(st, il);
  return rl;
}

int16_t hsbdec(int16_t ih, int rs, G722State* st)
{
  if (rs) {
    ResetUpper(st);
    return 0;
  }
  ih &= 3;
  int16_t rh = Limit(Add(st->sh, Mult(st->deth, kQm2[ih])));
  UpdateUpper(st, ih);
  return rh;
}

int g722_encode(const int16_t* samples, uint8_t* code, int nsamples, G722State* st)
{
  if (samples == nullptr || code == nullptr || st == nullptr || nsamples < 2)
    return 0;
  int n = nsamples / 2;
  for (int i = 0; i < n; ++i) {
    int16_t xl, xh;
    qmf_tx(samples[2 * i], samples[2 * i + 1], &xl, &xh, st);
    int16_t il = lsbcod(xl, 0, st);
    int16_t ih = hsbcod(xh, 0, st);
    code[i] = static_cast<uint8_t>((ih << 6) | il);
  }
  return n;
}

// Buffer interface ----------------------------------------------------------

void G722ResetEncoder(G722State* st)
{
  lsbcod(0, 1, st);
  hsbcod(0, 1, st);
}

int G722Encode(const int16_t* samples, uint8_t* code, int nsamples, G722State* st)
{
  return g722_encode(samples, code, nsamples, st);
}

void G722ResetDecoder(G722State* st)
{
  lsbdec(0, 1, 1, st);
  hsbdec(0, 1, st);
}

int G722Decode(const uint8_t* code, int16_t* samples, int mode, int noctets, G722State* st)
{
  if (code == nullptr || samples == nullptr || st == nullptr || noctets <= 0)
    return 0;
  for (int i = 0; i < noctets; ++i) {
    int16_t rl = lsbdec(code[i] & 63, mode, 0, st);
    int16_t rh = hsbdec(code[i] >> 6, 0, st);
    qmf_rx(rl, rh, &samples[2 * i], &samples[2 * i + 1], st);
  }
  return 2 * noctets;
}
