// Shared polyphase windowed-sinc filter tables: the coefficient computation and the
// global list under FilterLock.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "frame/frame.h"
#include "dsp/dsp.h"

FilterTable *g_filter_tables = nullptr;

static const double kPi = 3.14159265358979323846;

uint32_t FilterLevel(bool read, float value) {
  if (!read) return 1;
  // NaN fails both comparisons; values outside int32 truncate to nothing usable.
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) return 0;
  int32_t q = int32_t(value);
  if (q < 0) return 0;
  if (q > 6) return 6;
  return uint32_t(q);
}

static double RateRatio(int32_t mixer_rate, uint32_t source_rate) {
  double r = source_rate ? double(mixer_rate) / double(source_rate) : 1.0;
  // A rate that gives no usable ratio filters as for equal rates.
  return !(r > 0.0) || r > 1.0 ? 1.0 : r;
}

// The Kaiser design's cutoff, a little below the middle of its transition band (0.9 to
// 1 of the lower Nyquist): without its pedestal the window's stopband starts later than
// its passband ends.
static const double kKaiserCutoff = 0.948;

float FilterCutoff(uint32_t taps, int32_t mixer_rate, uint32_t source_rate, uint32_t design) {
  const double r = RateRatio(mixer_rate, source_rate);
  if (design == kDesignKaiser) return float(kKaiserCutoff * r);
  double wide = r - 4.0 / double(taps), narrow = 0.9 * r;
  return float(wide > narrow ? wide : narrow);
}

// The modified Bessel function I0, by its power series.
static double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; term > 1e-17 * sum; k++) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
  }
  return sum;
}

// What the coefficients of one table follow.
struct Design {
  uint32_t design;
  uint32_t phases;  // P: 2^PhaseBitsOf(design)
  double fc;
  double beta, i0_beta;  // the Kaiser window's
};

static Design DesignOf(uint32_t T, double fc, uint32_t design) {
  Design d{design, 1u << PhaseBitsOf(design), fc, 0.0, 0.0};
  if (design == kDesignKaiser) {
    // K: the transition band (0.05 r cycles per source frame) times the window's
    // length. Kaiser's rule for the attenuation that K allows, a little stronger, as the
    // pedestal taken off costs some of it at the band edge.
    const double K = 0.05 * (fc / kKaiserCutoff) * double(T);
    d.beta = 1.58 * K + 0.2;
    d.i0_beta = BesselI0(d.beta);
  }
  return d;
}

// Phase p (0 to P/2) of T taps, normalised so that its coefficients sum to 1.
static void ComputePhase(float *phase, uint32_t T, const Design &d, uint32_t p) {
  const uint32_t half = T / 2;
  const double a42 = double(0.42f), a08 = double(0.08f);
  double raw[256];
  double sum = 0.0;
  for (uint32_t j = 0; j < T; j++) {
    double t = double(j) + 1.0 - double(half) - double(p) / double(d.phases);
    double x = kPi * t;
    double s = x == 0.0 ? d.fc : sin(d.fc * x) / x;
    double w;
    if (d.design == kDesignKaiser) {
      // Kaiser window less its pedestal, so that it meets zero at t = ±half and its
      // sidelobes fall twice as fast far from the band, where the images of in-band
      // tones land.
      const double u = t / double(half), inside = 1.0 - u * u;
      w = inside > 0.0 ? (BesselI0(d.beta * sqrt(inside)) - 1.0) / (d.i0_beta - 1.0) : 0.0;
    } else {
      double a = x / double(half) + kPi;
      w = a42 - 0.5 * cos(a) + a08 * cos(2.0 * a);
    }
    double c = s * w;
    raw[j] = c;
    sum += c;
  }
  for (uint32_t j = 0; j < T; j++) phase[j] = float(raw[j] / sum);
}

// The plain arrangement: phases 0 to P/2 computed, P/2 + 1 to P mirror them (phase P
// is phase 0 of the next frame, phase 0 in reverse tap order), then each group of W
// taps reordered for the paired arrangements.
static void ComputePlain(float *coeffs, uint32_t T, const Design &d, uint32_t arrangement) {
  const uint32_t P = d.phases;
  for (uint32_t p = 0; p <= P / 2; p++) ComputePhase(coeffs + size_t(T) * p, T, d, p);
  for (uint32_t p = P / 2 + 1; p <= P; p++) {
    float *phase = coeffs + size_t(T) * p;
    const float *mirror = coeffs + size_t(T) * (P - p);
    for (uint32_t j = 0; j < T; j++) phase[j] = mirror[T - 1 - j];
  }
  if (arrangement == kTablePlain) return;
  const uint32_t wide = arrangement == kTablePaired8 ? 8 : 16;
  const uint32_t W = T < wide ? T : wide;
  float group[16];
  for (size_t run = 0; run < size_t(P + 1) * T; run += W) {
    memcpy(group, coeffs + run, W * sizeof(float));
    for (uint32_t l = 0; l < W / 4; l++) {
      coeffs[run + 4 * l] = group[2 * l];
      coeffs[run + 4 * l + 1] = group[2 * l + 1];
      coeffs[run + 4 * l + 2] = group[W / 2 + 2 * l];
      coeffs[run + 4 * l + 3] = group[W / 2 + 2 * l + 1];
    }
  }
}

// Scalar arrangement: coef(p, j) at 2T·p + 2j, delta(p, j) at 2T·p + 2j + 1. Phases 0
// to P/2 are computed, P/2 + 1 to P - 1 mirror them, and the deltas are taken between
// the stored floats so that coef + 1.0 × delta lands on the next phase.
void ComputeFilterCoefficients(float *coeffs, uint32_t taps, float cutoff, uint32_t arrangement,
                               uint32_t design) {
  const uint32_t T = taps;
  const Design d = DesignOf(T, cutoff, design);
  const uint32_t P = d.phases;
  if (arrangement >= kTablePlain) return ComputePlain(coeffs, T, d, arrangement);
  float phase[256];
  for (uint32_t p = 0; p <= P / 2; p++) {
    ComputePhase(phase, T, d, p);
    for (uint32_t j = 0; j < T; j++) coeffs[size_t(2 * T) * p + 2 * j] = phase[j];
  }
  for (uint32_t p = P / 2 + 1; p < P; p++) {
    float *out = coeffs + size_t(2 * T) * p;
    const float *mirror = coeffs + size_t(2 * T) * (P - p);
    for (uint32_t j = 0; j < T; j++) out[2 * j] = mirror[2 * (T - 1 - j)];
  }
  // The phase after P - 1 is phase 0 of the next frame: phase 0 in reverse tap order.
  for (uint32_t p = 0; p < P; p++) {
    float *out = coeffs + size_t(2 * T) * p;
    for (uint32_t j = 0; j < T; j++) {
      float next = p < P - 1 ? out[2 * T + 2 * j] : coeffs[2 * (T - 1 - j)];
      out[2 * j + 1] = next - out[2 * j];
    }
  }
  if (arrangement != kTableSse) return;
  // SSE arrangement: each run of four (coef, delta) pairs becomes four coefficients
  // followed by four deltas.
  for (size_t run = 0; run < size_t(2 * P) * T; run += 8) {
    float pairs[8];
    memcpy(pairs, coeffs + run, sizeof pairs);
    for (uint32_t i = 0; i < 4; i++) {
      coeffs[run + i] = pairs[2 * i];
      coeffs[run + 4 + i] = pairs[2 * i + 1];
    }
  }
}

// Sources whose cutoffs lie this close share a table: 0.9 at 4 taps up to 0.9875 at
// 32 and more, where the wider passband makes a cutoff error audible sooner.
// The Kaiser design's band edges are fixed, so its tables are shared only where the
// edges move by less than a hundredth of a per cent.
static bool CutoffsMatch(uint32_t taps, uint32_t design, float a, float b) {
  double lo = a < b ? a : b, hi = a < b ? b : a;
  double tolerance = design == kDesignKaiser ? 0.9999 : 1.0 - 0.4 / double(taps < 32 ? taps : 32);
  return hi > 0.0 && lo / hi > tolerance;
}

// A table in one allocation: the header, then the coefficient area from the first
// 64-byte boundary after it, the line and widest vector size.
static FilterTable *AllocFilterTable(uint32_t taps, uint32_t arrangement, uint32_t design) {
  size_t area = size_t(TableFloats(taps, arrangement, design)) * sizeof(float);
  uint8_t *block = static_cast<uint8_t *>(AllocZeroed(sizeof(FilterTable) + 63 + area));
  if (!block) return nullptr;
  FilterTable *table = reinterpret_cast<FilterTable *>(block);
  uintptr_t end = reinterpret_cast<uintptr_t>(block + sizeof(FilterTable));
  table->coeffs = reinterpret_cast<float *>((end + 63) & ~uintptr_t(63));
  table->taps = taps;
  table->arrangement = arrangement;
  table->design = design;
  return table;
}

// Finds a table of T taps in the arrangement and design whose cutoff matches fc, or
// prepares one (a free table of that length, arrangement and design recomputed in
// place, else a new one at the tail), and takes a reference to it. Null when memory is
// out. The coefficients are computed with FilterLock let go, since a mix cycle takes it
// to give a table back: meanwhile the table being prepared is held and its cutoff of 0
// matches no request.
FilterTable *AcquireFilterTable(uint32_t taps, float fc, uint32_t arrangement, uint32_t design) {
  LockFilters();
  FilterTable *reusable = nullptr;
  for (FilterTable *table = g_filter_tables; table; table = table->next) {
    if (table->taps != taps || table->arrangement != arrangement || table->design != design)
      continue;
    if (CutoffsMatch(taps, design, fc, table->cutoff)) {
      table->refs++;
      UnlockFilters();
      return table;
    }
    if (table->refs == 0) reusable = table;
  }
  FilterTable *table = reusable;
  if (table) {
    table->refs++;
    table->cutoff = 0.0f;
  }
  UnlockFilters();
  if (!table) {
    table = AllocFilterTable(taps, arrangement, design);
    if (!table) return nullptr;
    table->refs = 1;
  }
  ComputeFilterCoefficients(table->coeffs, taps, fc, arrangement, design);
  LockFilters();
  if (!reusable) {
    FilterTable **tail = &g_filter_tables;
    while (*tail) tail = &(*tail)->next;
    *tail = table;
  }
  table->cutoff = fc;
  UnlockFilters();
  return table;
}

void ReleaseFilterTable(float *coeffs) {
  if (!coeffs) return;
  LockFilters();
  for (FilterTable *table = g_filter_tables; table; table = table->next) {
    if (table->coeffs == coeffs) {
      if (table->refs > 0) table->refs--;
      break;
    }
  }
  UnlockFilters();
}

void FreeFilterTables() {
  LockFilters();
  FilterTable *table = g_filter_tables;
  g_filter_tables = nullptr;
  while (table) {
    FilterTable *next = table->next;
    Release(table);
    table = next;
  }
  UnlockFilters();
}
