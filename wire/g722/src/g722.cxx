// G.722 sub-band ADPCM. Every step below is one of the Recommendation's
// computational blocks (QUANTL, INVQAL, LOGSCL, SCALEL, UPPOL1/2, UPZERO,
// FILTEP, FILTEZ, ...) with the results of the ITU-T basic operators:
// 16-bit results saturate, the Q15 multiply saturates, shifts saturate.
// Where a value provably stays in range the saturation is left out.
//
// For speed, the loops work on local copies of the predictor variables,
// keep the six zero-predictor taps side by side in vector lanes and run the
// QMFs over time-ordered buffers a block of samples at a time; the results
// are the same as one pair after the other.
#include <g722/g722.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) && !defined(KS_G722_PORTABLE)
#include <emmintrin.h>
#endif

namespace {

// The per-sample steps are inlined into the coding loops, so that both
// bands' variables stay in registers and their work overlaps.
#define G722_STEP inline __attribute__((always_inline))

// Basic operators ----------------------------------------------------------

// (Written with min and max, which compile to conditional moves: the
// values are data, and branches on them would be mispredicted.)
inline int16_t Sat16(int32_t v)
{
  return static_cast<int16_t>(std::min(std::max(v, -32768), 32767));
}

inline int16_t Add(int16_t a, int16_t b)
{
  return Sat16(int32_t(a) + b);
}

inline int16_t Sub(int16_t a, int16_t b)
{
  return Sat16(int32_t(a) - b);
}

// The sub-band signal range.
inline int16_t Limit(int32_t v)
{
  return static_cast<int16_t>(std::min(std::max(v, -16384), 16383));
}

// Magnitude of a difference signal as the quantisers take it: the value
// itself when positive, its ones' complement when negative.
inline int16_t Magnitude(int16_t e)
{
  return static_cast<int16_t>(e ^ (e >> 15));
}

// 1 for a negative value, else 0.
inline int SignBit(int16_t v)
{
  return static_cast<uint16_t>(v) >> 15;
}

// Tables of the Recommendation ---------------------------------------------

// Lower band: decision levels 1..29 of the 6-bit quantiser (Q9 of the step
// size), here times 16 so that (level * step) >> 12 is the upper half of a
// 16-bit product; three zero levels pad the table to 32. Then the output
// codes by sign (positive, negative) and interval.
const uint16_t kQ6x16[32] = {35 * 16,   72 * 16,   110 * 16,  150 * 16,  190 * 16,  233 * 16,  276 * 16,  323 * 16,
                             370 * 16,  422 * 16,  473 * 16,  530 * 16,  587 * 16,  650 * 16,  714 * 16,  786 * 16,
                             858 * 16,  940 * 16,  1023 * 16, 1121 * 16, 1219 * 16, 1339 * 16, 1458 * 16, 1612 * 16,
                             1765 * 16, 1980 * 16, 2195 * 16, 2557 * 16, 2919 * 16, 0,         0,         0};
const uint8_t kIl[2][31] = {{0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                             46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32},
                            {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                             18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4}};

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

// Log scale factor multipliers by the 4-bit code (through its magnitude).
const int16_t kWl4[16] = {-60, 3042, 1198, 538, 334, 172, 58, -30, 3042, 1198, 538, 334, 172, 58, -30, -60};

// Higher band: output levels, codes by sign and interval, and scale factor
// multipliers.
const int16_t kQm2[4] = {-7408, -1616, 7408, 1616};
const uint8_t kIh[2][3] = {{0, 3, 2}, {0, 1, 0}};
const int16_t kWh2[4] = {798, -214, 798, -214};

// Antilog table of the scale factor: 2048 * 2^(i/32).
constexpr int16_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                              2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                              3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// QMF coefficients h0..h23 (Q13), and the same arranged for time-ordered
// windows (see the QMF section below).
constexpr int16_t kQmf[24] = {3,    -11, -11,  53,   12,  -156, 32,   362, -210, -805, 951, 3876,
                              3876, 951, -805, -210, 362, 32,   -156, 12,  53,   -11,  -11, 3};

// Scale factor limits of the two bands.
constexpr int16_t kMaxNbl = 18432;
constexpr int16_t kMaxNbh = 22528;

// ADPCM predictor -------------------------------------------------------------

// The variables of one sub-band, held locally while a block is coded. The
// six zero-predictor taps are padded to eight 16-bit lanes.
struct Band {
  alignas(16) int16_t b[8];  // zero coefficients B1..B6, lanes 6 and 7 zero
  alignas(16) int16_t d[8];  // delayed quantised differences D1..D6 (newest first), lanes 6 and 7 zero
  int16_t d0;  // newest quantised difference
  int16_t a1, a2;  // pole coefficients
  int16_t p[3];  // partial reconstruction, newest first
  int16_t r[3];  // reconstruction, newest first
  int16_t s, sp, sz;  // estimate, pole and zero sections
  int16_t det, nb;  // step size and log scale factor
};

// Where one band's variables lie in the state record.
struct BandFields {
  int16_t *a1, *a2, *b, *det, *d, *nb, *p, *r, *s, *sp, *sz;
};

BandFields LowerFields(G722State* st)
{
  return {&st->al1, &st->al2, st->bl, &st->detl, st->dlt, &st->nbl, st->plt, st->rlt, &st->sl, &st->spl, &st->szl};
}

BandFields UpperFields(G722State* st)
{
  return {&st->ah1, &st->ah2, st->bh, &st->deth, st->dh, &st->nbh, st->ph, st->rh, &st->sh, &st->sph, &st->szh};
}

Band Load(const BandFields& f)
{
  Band b{};  // lanes 6 and 7 zero
  for (int i = 0; i < 6; ++i) {
    b.b[i] = f.b[i];
    b.d[i] = f.d[i + 1];
  }
  b.d0 = f.d[0];
  b.a1 = *f.a1;
  b.a2 = *f.a2;
  std::memcpy(b.p, f.p, sizeof(b.p));
  std::memcpy(b.r, f.r, sizeof(b.r));
  b.s = *f.s;
  b.sp = *f.sp;
  b.sz = *f.sz;
  b.det = *f.det;
  b.nb = *f.nb;
  return b;
}

void Store(const Band& b, const BandFields& f)
{
  for (int i = 0; i < 6; ++i) {
    f.b[i] = b.b[i];
    f.d[i + 1] = b.d[i];
  }
  f.d[0] = b.d0;
  *f.a1 = b.a1;
  *f.a2 = b.a2;
  std::memcpy(f.p, b.p, sizeof(b.p));
  std::memcpy(f.r, b.r, sizeof(b.r));
  *f.s = b.s;
  *f.sp = b.sp;
  *f.sz = b.sz;
  *f.det = b.det;
  *f.nb = b.nb;
}

void ResetBand(Band& b, int16_t det)
{
  b = Band{};
  b.det = det;
}

// SCALEL (shift 8) and SCALEH (shift 10): the step size of a log scale
// factor, ILB(bits 6-10) shifted by (shift - bits 11 up) and then left by 2.
// It depends on nb >> 6 only, so it is tabulated.
constexpr int16_t StepSize(int nb, int shift)
{
  int wd1 = (nb >> 6) & 31;
  int wd2 = nb >> 11;  // up to 9 (lower) or 11 (higher): the shift turns left by one at the top
  int32_t wd3 = shift >= wd2 ? kIlb[wd1] >> (shift - wd2) : int32_t(kIlb[wd1]) << (wd2 - shift);
  return static_cast<int16_t>(wd3 << 2);
}

struct StepTables {
  int16_t lower[kMaxNbl / 64 + 1];
  int16_t upper[kMaxNbh / 64 + 1];
};

constexpr StepTables MakeStepTables()
{
  StepTables t{};
  for (int i = 0; i <= kMaxNbl / 64; ++i)
    t.lower[i] = StepSize(i * 64, 8);
  for (int i = 0; i <= kMaxNbh / 64; ++i)
    t.upper[i] = StepSize(i * 64, 10);
  return t;
}

constexpr StepTables kSteps = MakeStepTables();

// LOGSCL/LOGSCH: the next log scale factor, with leakage 127/128 and its
// limits, then its step size. (The sum cannot leave 16 bits.)
G722_STEP void AdaptScale(Band& b, int16_t w, int16_t max, const int16_t* steps)
{
  int32_t nbp = ((int32_t(b.nb) * 32512) >> 15) + w;
  b.nb = static_cast<int16_t>(std::min(std::max(nbp, 0), int32_t(max)));
  b.det = steps[b.nb >> 6];
}

// The zero predictor on its eight lanes. With SSE2 the six taps are
// computed side by side; the portable form (KS_G722_PORTABLE, or a target
// without SSE2) computes the same values one tap after the other.
//
// UPZERO and DELAYA: each tap moves by 128 (none when d0 is 0), up when the
// signs of d0 and its delayed difference agree, after the leakage
// b * 32640 >> 15, which is b - ceil(b / 256); then the differences move one
// tap on and d0 enters the first.
//
// FILTEZ: the sum of b * (d + d) >> 15 over the taps, which is b * d >> 14
// (d + d stays in 16 bits), each partial sum saturated. When the magnitudes
// of the products add up to no more than 32767 (the usual case), no partial
// sum can leave 16 bits and the plain sum is the result.
#if defined(__SSE2__) && !defined(KS_G722_PORTABLE)

G722_STEP void ZeroPredictor(int16_t* b, int16_t* d, int16_t d0)
{
  const __m128i sixLanes = _mm_set_epi16(0, 0, -1, -1, -1, -1, -1, -1);
  __m128i bv = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  __m128i dv = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
  __m128i flip = _mm_srai_epi16(_mm_xor_si128(_mm_set1_epi16(d0), dv), 15);  // 0 or -1
  __m128i step = _mm_and_si128(sixLanes, _mm_set1_epi16(static_cast<int16_t>(d0 == 0 ? 0 : 128)));
  __m128i lowBitsZero = _mm_cmpeq_epi16(_mm_and_si128(bv, _mm_set1_epi16(255)), _mm_setzero_si128());
  __m128i leaked =
      _mm_sub_epi16(_mm_sub_epi16(bv, _mm_srai_epi16(bv, 8)), _mm_andnot_si128(lowBitsZero, _mm_set1_epi16(1)));
  bv = _mm_add_epi16(leaked, _mm_sub_epi16(_mm_xor_si128(step, flip), flip));
  dv = _mm_insert_epi16(_mm_and_si128(_mm_slli_si128(dv, 2), sixLanes), d0, 0);
  _mm_store_si128(reinterpret_cast<__m128i*>(b), bv);
  _mm_store_si128(reinterpret_cast<__m128i*>(d), dv);
}

G722_STEP int16_t ZeroSection(const int16_t* b, const int16_t* d)
{
  __m128i bv = _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  __m128i dv = _mm_load_si128(reinterpret_cast<const __m128i*>(d));
  // b * d >> 14 from the upper and lower halves of the 32-bit products.
  __m128i term = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(bv, dv), 2), _mm_srli_epi16(_mm_mullo_epi16(bv, dv), 14));
  __m128i sign = _mm_srai_epi16(term, 15);
  __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(term, sign), sign);
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sums = _mm_madd_epi16(term, ones), magnitudes = _mm_madd_epi16(magnitude, ones);
  __m128i halves = _mm_add_epi32(_mm_unpacklo_epi64(sums, magnitudes), _mm_unpackhi_epi64(sums, magnitudes));
  __m128i totals = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
  if (_mm_cvtsi128_si32(_mm_srli_si128(totals, 8)) <= 32767)
    return static_cast<int16_t>(_mm_cvtsi128_si32(totals));
  alignas(16) int16_t terms[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(terms), term);
  int16_t sz = 0;
  for (int i = 0; i < 6; ++i)
    sz = Add(sz, terms[i]);
  return sz;
}

#else

G722_STEP void ZeroPredictor(int16_t* b, int16_t* d, int16_t d0)
{
  int16_t step = d0 == 0 ? 0 : 128;
  for (int i = 0; i < 6; ++i) {
    int16_t leaked = static_cast<int16_t>(b[i] - (b[i] >> 8) - ((b[i] & 255) != 0));
    b[i] = static_cast<int16_t>(leaked + ((d0 ^ d[i]) >= 0 ? step : -step));
  }
  for (int i = 5; i > 0; --i)
    d[i] = d[i - 1];
  d[0] = d0;
}

G722_STEP int16_t ZeroSection(const int16_t* b, const int16_t* d)
{
  int16_t terms[6];
  int32_t sum = 0, magnitudes = 0;
  for (int i = 0; i < 6; ++i) {
    terms[i] = static_cast<int16_t>((int32_t(b[i]) * d[i]) >> 14);
    sum += terms[i];
    magnitudes += terms[i] < 0 ? -terms[i] : terms[i];
  }
  if (magnitudes <= 32767)
    return static_cast<int16_t>(sum);
  int16_t sz = 0;
  for (int i = 0; i < 6; ++i)
    sz = Add(sz, terms[i]);
  return sz;
}

#endif

// Everything after the quantised difference d0: reconstruction (RECONS,
// PARREC), pole and zero adaptation (UPPOL2, UPPOL1, UPZERO), the delays and
// the next estimate (FILTEP, FILTEZ, PREDIC). Index 0 of d, p and r holds
// the newest value, index 1 onwards the delayed ones: after a step, index 0
// and 1 hold the same value (the state record keeps the differences so,
// DLT0..DLT6; here d0 and the lanes D1..D6).
//
// Where a sum or product provably stays within 16 bits it is computed
// without saturation: the coefficients keep to a2 within +-12288, a1 within
// +-27648 and the zero coefficients within 16 bits (they move by 128 after
// a leakage of 255/256), and a quantised difference is at most 10228.
G722_STEP void AdaptPredictor(Band& b, int16_t d0)
{
  int16_t p0 = Add(d0, b.sz);
  int16_t r0 = Add(b.s, d0);
  // The sign comparisons select by masks (0 when the signs agree, -1 when
  // not): they are data, and branches on them would be mispredicted.
  int32_t differ1 = (p0 ^ b.p[1]) >> 15, differ2 = (p0 ^ b.p[2]) >> 15;

  // UPPOL2: -4 a1 (limited to 16 bits) when the signs of p0 and p1 agree,
  // +4 a1 when not, over 128; +128 when the signs of p0 and p2 agree, -128
  // when not; and the leakage 127/128 of a2.
  // (Negating before limiting differs only at -32768 against -32767, which
  // the shift by 7 maps to the same value.)
  int32_t same1 = ~differ1;
  int32_t wd2 = Sat16(((int32_t(b.a1) * 4) ^ same1) - same1) >> 7;
  int32_t a2 = wd2 + ((128 ^ differ2) - differ2) + ((int32_t(b.a2) * 32512) >> 15);
  a2 = std::min(std::max(a2, -12288), 12288);

  // UPPOL1, bounded by the new second coefficient.
  int32_t a1 = ((192 ^ differ1) - differ1) + ((int32_t(b.a1) * 32640) >> 15);
  int32_t bound = 15360 - a2;
  b.a1 = static_cast<int16_t>(std::min(std::max(a1, -bound), bound));
  b.a2 = static_cast<int16_t>(a2);

  // UPZERO and the delays (DELAYA).
  ZeroPredictor(b.b, b.d, d0);
  b.d0 = d0;
  b.p[2] = b.p[1];
  b.p[1] = b.p[0] = p0;
  b.r[2] = b.r[1];
  b.r[1] = b.r[0] = r0;

  // FILTEP, FILTEZ, PREDIC.
  b.sp = Sat16(((int32_t(b.a1) * Add(b.r[1], b.r[1])) >> 15) + ((int32_t(b.a2) * Add(b.r[2], b.r[2])) >> 15));
  b.sz = ZeroSection(b.b, b.d);
  b.s = Add(b.sp, b.sz);
}

// Lower band: the step size and predictor after the 6-bit code il (the
// adaptation always uses its 4-bit form, INVQAL).
G722_STEP void UpdateLower(Band& b, int il)
{
  int ril = il >> 2;
  int16_t dlt = static_cast<int16_t>((int32_t(b.det) * kQm4[ril]) >> 15);
  AdaptScale(b, kWl4[ril], kMaxNbl, kSteps.lower);
  AdaptPredictor(b, dlt);
}

G722_STEP void UpdateUpper(Band& b, int ih)
{
  int16_t dh = static_cast<int16_t>((int32_t(b.det) * kQm2[ih]) >> 15);
  AdaptScale(b, kWh2[ih], kMaxNbh, kSteps.upper);
  AdaptPredictor(b, dh);
}

// SUBTRA, QUANTL: the 6-bit code of one lower-band sample. The decision
// levels grow with the interval: the interval is the first one whose upper
// level lies above the magnitude.
G722_STEP int EncodeLower(Band& b, int16_t xl)
{
  // The decision thresholds depend on the step size only, so they are
  // ready before the difference; the interval is one more than the count
  // of thresholds at or below the magnitude (less the three padding ones).
  int16_t threshold[32];
  for (int k = 0; k < 32; ++k)
    threshold[k] = static_cast<int16_t>((uint32_t(kQ6x16[k]) * uint16_t(b.det)) >> 16);
  int16_t el = Sub(xl, b.s);
  int16_t wd = Magnitude(el);
  int count = 0;
  for (int k = 0; k < 32; ++k)
    count += wd >= threshold[k];
  int mil = count - 2;
  int il = kIl[SignBit(el)][mil];
  UpdateLower(b, il);
  return il;
}

// SUBTRA, QUANTH.
G722_STEP int EncodeUpper(Band& b, int16_t xh)
{
  int16_t eh = Sub(xh, b.s);
  int mih = 1 + (Magnitude(eh) >= ((564 * int32_t(b.det)) >> 12));
  int ih = kIh[SignBit(eh)][mih];
  UpdateUpper(b, ih);
  return ih;
}

// INVQBL: the output uses as many code bits as the mode carries.
struct LowerLevels {
  const int16_t* table;
  int shift;
};

LowerLevels LevelsForMode(int mode)
{
  if (mode == 0 || mode == 1)
    return {kQm6, 0};
  if (mode == 2)
    return {kQm5, 1};
  return {kQm4, 2};
}

G722_STEP int16_t DecodeLower(Band& b, int il, LowerLevels levels)
{
  int16_t rl = Limit(b.s + ((int32_t(b.det) * levels.table[il >> levels.shift]) >> 15));
  UpdateLower(b, il);
  return rl;
}

G722_STEP int16_t DecodeUpper(Band& b, int ih)
{
  int16_t rh = Limit(b.s + ((int32_t(b.det) * kQm2[ih]) >> 15));
  UpdateUpper(b, ih);
  return rh;
}

// QMF -------------------------------------------------------------------------
//
// Transmit: xL = xA + xB and xH = xA - xB, with xA = sum h(2i) x(j-2i) and
// xB = sum h(2i+1) x(j-2i-1), each accumulated as a doubled 32-bit product,
// the sum doubled again and its upper half taken. With w[t] = x(j-23+t)
// (time order) and the symmetric h, xA + xB = sum h(t) w[t] and
// xA - xB = sum (-1)^(t+1) h(t) w[t]; the four doublings and the upper half
// are a shift by 14. The largest sum, 32768 * 4 * sum |h|, stays inside
// 32 bits, so nothing saturates before the band limit.
//
// Receive: xout(j) = 2 sum h(2i) xd(j-i) first, xout(j+1) = 2 sum h(2i+1)
// xs(j-i) second, with xd = rL - rH and xs = rL + rH, each sum of doubled
// products scaled by 16 with 32-bit saturation and its upper half taken.
// In a time-ordered window of pairs, v[2i'] = xd and v[2i'+1] = xs of pair
// j-11+i', the two sums take the even and the odd entries; the scalings are
// a shift by 11 with saturation to 16 bits.

struct QmfCoefficients {
  int16_t txHigh[24];  // (-1)^(t+1) h(t)
  int16_t rxFirst[24];  // even t: h(t+1), odd t: 0
  int16_t rxSecond[24];  // odd t: h(t-1), even t: 0
};

constexpr QmfCoefficients MakeQmfCoefficients()
{
  QmfCoefficients c{};
  for (int t = 0; t < 24; ++t) {
    c.txHigh[t] = static_cast<int16_t>(t % 2 ? kQmf[t] : -kQmf[t]);
    c.rxFirst[t] = static_cast<int16_t>(t % 2 ? 0 : kQmf[t + 1]);
    c.rxSecond[t] = static_cast<int16_t>(t % 2 ? kQmf[t - 1] : 0);
  }
  return c;
}

constexpr QmfCoefficients kQmfWindow = MakeQmfCoefficients();

inline int32_t Dot24(const int16_t* c, const int16_t* w)
{
  int32_t acc = 0;
  for (int t = 0; t < 24; ++t)
    acc += int32_t(c[t]) * w[t];
  return acc;
}

inline int16_t RxScale(int32_t v)
{
  return Sat16(v >> 11);
}

void ClearTxOnce(G722State* st)
{
  if (!st->qmfTxCleared) {
    std::memset(st->qmfTx, 0, sizeof(st->qmfTx));
    st->qmfTxCleared = 1;
  }
}

void ClearRxOnce(G722State* st)
{
  if (!st->qmfRxCleared) {
    std::memset(st->qmfRx, 0, sizeof(st->qmfRx));
    st->qmfRxCleared = 1;
  }
}

// Pairs coded per block: the loops keep a window of 24 + 2 * kBlock values.
constexpr int kBlock = 80;

}  // namespace

// Building blocks ------------------------------------------------------------

void qmf_tx(int16_t xin0, int16_t xin1, int16_t* xl, int16_t* xh, G722State* st)
{
  ClearTxOnce(st);
  int16_t w[26];
  std::memcpy(w, st->qmfTx, sizeof(st->qmfTx));
  w[24] = xin0;
  w[25] = xin1;
  *xl = Limit(Dot24(kQmf, w + 2) >> 14);
  *xh = Limit(Dot24(kQmfWindow.txHigh, w + 2) >> 14);
  std::memcpy(st->qmfTx, w + 2, sizeof(st->qmfTx));
}

void qmf_rx(int16_t rl, int16_t rh, int16_t* xout1, int16_t* xout2, G722State* st)
{
  ClearRxOnce(st);
  int16_t v[26];
  std::memcpy(v, st->qmfRx, sizeof(st->qmfRx));
  v[24] = Sub(rl, rh);
  v[25] = Add(rl, rh);
  *xout1 = RxScale(Dot24(kQmfWindow.rxFirst, v + 2));
  *xout2 = RxScale(Dot24(kQmfWindow.rxSecond, v + 2));
  std::memcpy(st->qmfRx, v + 2, sizeof(st->qmfRx));
}

namespace {

// One sub-band step on the state record: with rs set, the band's reset
// (step sizes 32 and 8) and the QMF's flag cleared; else the step.
template <typename Step>
int16_t SubBandStep(G722State* st, bool lower, int rs, int16_t& qmfCleared, Step step)
{
  const BandFields fields = lower ? LowerFields(st) : UpperFields(st);
  Band b = Load(fields);
  int16_t result = 0;
  if (rs) {
    ResetBand(b, lower ? 32 : 8);
    qmfCleared = 0;
  } else {
    result = static_cast<int16_t>(step(b));
  }
  Store(b, fields);
  return result;
}

}  // namespace

int16_t lsbcod(int16_t xl, int rs, G722State* st)
{
  return SubBandStep(st, true, rs, st->qmfTxCleared, [xl](Band& b) { return EncodeLower(b, xl); });
}

int16_t hsbcod(int16_t xh, int rs, G722State* st)
{
  int16_t unused = 0;  // the higher band resets no QMF
  return SubBandStep(st, false, rs, unused, [xh](Band& b) { return EncodeUpper(b, xh); });
}

int16_t lsbdec(int16_t ilr, int mode, int rs, G722State* st)
{
  return SubBandStep(st, true, rs, st->qmfRxCleared,
                     [ilr, mode](Band& b) { return DecodeLower(b, ilr & 63, LevelsForMode(mode)); });
}

int16_t hsbdec(int16_t ih, int rs, G722State* st)
{
  int16_t unused = 0;
  return SubBandStep(st, false, rs, unused, [ih](Band& b) { return DecodeUpper(b, ih & 3); });
}

int g722_encode(const int16_t* samples, uint8_t* code, int nsamples, G722State* st)
{
  if (samples == nullptr || code == nullptr || st == nullptr || nsamples < 2)
    return 0;
  const int pairs = nsamples / 2;
  ClearTxOnce(st);
  Band lower = Load(LowerFields(st)), upper = Load(UpperFields(st));
  int16_t w[24 + 2 * kBlock];
  std::memcpy(w, st->qmfTx, sizeof(st->qmfTx));
  for (int done = 0; done < pairs;) {
    const int n = std::min(kBlock, pairs - done);
    std::memcpy(w + 24, samples + 2 * done, sizeof(int16_t) * 2 * n);
    int16_t xl[kBlock], xh[kBlock];
    for (int k = 0; k < n; ++k) {
      xl[k] = Limit(Dot24(kQmf, w + 2 + 2 * k) >> 14);
      xh[k] = Limit(Dot24(kQmfWindow.txHigh, w + 2 + 2 * k) >> 14);
    }
    // One band after the other: each loop keeps its band in registers.
    uint8_t il[kBlock];
    for (int k = 0; k < n; ++k)
      il[k] = static_cast<uint8_t>(EncodeLower(lower, xl[k]));
    for (int k = 0; k < n; ++k)
      code[done + k] = static_cast<uint8_t>((EncodeUpper(upper, xh[k]) << 6) | il[k]);
    std::memmove(w, w + 2 * n, sizeof(st->qmfTx));
    done += n;
  }
  std::memcpy(st->qmfTx, w, sizeof(st->qmfTx));
  Store(lower, LowerFields(st));
  Store(upper, UpperFields(st));
  return pairs;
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
  ClearRxOnce(st);
  const LowerLevels levels = LevelsForMode(mode);
  Band lower = Load(LowerFields(st)), upper = Load(UpperFields(st));
  int16_t v[24 + 2 * kBlock];
  std::memcpy(v, st->qmfRx, sizeof(st->qmfRx));
  for (int done = 0; done < noctets;) {
    const int n = std::min(kBlock, noctets - done);
    int16_t rl[kBlock];
    for (int k = 0; k < n; ++k)
      rl[k] = DecodeLower(lower, code[done + k] & 63, levels);
    for (int k = 0; k < n; ++k) {
      int16_t rh = DecodeUpper(upper, code[done + k] >> 6);
      v[24 + 2 * k] = Sub(rl[k], rh);
      v[25 + 2 * k] = Add(rl[k], rh);
    }
    int16_t* out = samples + 2 * done;
    for (int k = 0; k < n; ++k) {
      out[2 * k] = RxScale(Dot24(kQmfWindow.rxFirst, v + 2 + 2 * k));
      out[2 * k + 1] = RxScale(Dot24(kQmfWindow.rxSecond, v + 2 + 2 * k));
    }
    std::memmove(v, v + 2 * n, sizeof(st->qmfRx));
    done += n;
  }
  std::memcpy(st->qmfRx, v, sizeof(st->qmfRx));
  Store(lower, LowerFields(st));
  Store(upper, UpperFields(st));
  return 2 * noctets;
}
