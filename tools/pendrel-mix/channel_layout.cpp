/*
 * Maps channel counts to ordered speaker lists, and builds names, WAVE masks, libsndfile channel
 * maps and downmix gains on them. A position in StandardLayout's result is a channel number, so
 * reordering a row there also moves mask bits and matrix columns, and the hand-written tables in
 * VorbisOrder have to follow. For a downmix, StandardDownmix sends each input speaker through
 * Route, gathers the gains in a matrix and scales it; DescribeDownmix prints that matrix and needs
 * the same two counts. Having no answer is shown by an empty vector or a mask of 0, not by an
 * error.
 */
#include "channel_layout.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>

namespace mix {

namespace {

// Half the power: 0.7071 squared is 0.5, so a speaker split over two others at this gain keeps its
// total power.
constexpr float kMinus3dB = 0.70710678f;

const char *SpeakerName(Speaker s) {
  // Indexed by the enum's value: the names must stay in the order of Speaker, as must kBits in
  // SpeakerMask.
  static const char *const kNames[] = {"FL", "FR", "FC", "LFE", "BL", "BR", "BC", "SL", "SR"};
  return kNames[int(s)];
}

int SpeakerIndex(const std::vector<Speaker> &layout, Speaker s) {
  for (size_t i = 0; i < layout.size(); i++)
    if (layout[i] == s) return int(i);
  return -1;
}

// Where one input speaker goes in a layout of two or more channels: up to two
// (speaker, gain) pairs; none for a dropped LFE.
struct Destination {
  int count = 0;
  Speaker to[2];
  float gain[2];
  // The room is not checked here, so a route may add at most two pairs.
  void Add(Speaker s, float g) {
    to[count] = s;
    gain[count] = g;
    count++;
  }
};

// The target must hold FL and FR, because the fallbacks name them without looking. A missing one
// would give SpeakerIndex's -1 as a matrix row, which is why StandardDownmix passes the stereo
// layout even for a mono result.
Destination Route(Speaker s, const std::vector<Speaker> &target) {
  Destination d;
  auto has = [&](Speaker t) { return SpeakerIndex(target, t) >= 0; };
  if (has(s)) {
    d.Add(s, 1.0f);
    return d;
  }
  switch (s) {
    case Speaker::FC:
      d.Add(Speaker::FL, kMinus3dB);
      d.Add(Speaker::FR, kMinus3dB);
      break;
    // Nothing is added, so the LFE's matrix column stays at zero.
    case Speaker::LFE:
      break;
    case Speaker::BL:
    case Speaker::SL:
    case Speaker::BR:
    case Speaker::SR: {
      // A back surround joins the side one of its side, and the other way round.
      Speaker other = s == Speaker::BL   ? Speaker::SL
                      : s == Speaker::SL ? Speaker::BL
                      : s == Speaker::BR ? Speaker::SR
                                         : Speaker::BR;
      bool left = s == Speaker::BL || s == Speaker::SL;
      // From 7.1 to 5.1, SL finds BL and joins it at 0.707; from 7.1 to stereo neither is there,
      // and SL goes to FL.
      d.Add(has(other) ? other : left ? Speaker::FL : Speaker::FR, kMinus3dB);
      break;
    }
    case Speaker::BC:
      // Looking for the left speaker is enough: the standard layouts hold BL and BR, or SL and SR,
      // as whole pairs.
      if (has(Speaker::BL)) {
        d.Add(Speaker::BL, kMinus3dB);
        d.Add(Speaker::BR, kMinus3dB);
      } else if (has(Speaker::SL)) {
        d.Add(Speaker::SL, kMinus3dB);
        d.Add(Speaker::SR, kMinus3dB);
      } else {
        // Two -3 dB steps in one: 0.707 into a surround and 0.707 on into its front make 0.5.
        d.Add(Speaker::FL, 0.5f);
        d.Add(Speaker::FR, 0.5f);
      }
      break;
    default:
      break;
  }
  return d;
}

}  // namespace

std::vector<Speaker> StandardLayout(uint32_t channels) {
  using S = Speaker;
  switch (channels) {
    case 1: return {S::FC};
    case 2: return {S::FL, S::FR};
    case 3: return {S::FL, S::FR, S::FC};
    case 4: return {S::FL, S::FR, S::BL, S::BR};
    case 5: return {S::FL, S::FR, S::FC, S::BL, S::BR};
    case 6: return {S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR};
    case 7: return {S::FL, S::FR, S::FC, S::LFE, S::BC, S::SL, S::SR};
    case 8: return {S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR};
    default: return {};
  }
}

std::string LayoutName(uint32_t channels) {
  static const char *const kNames[] = {"", "mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"};
  if (channels >= 1 && channels <= 8) return kNames[channels];
  return std::to_string(channels) + " channels";
}

std::vector<int> SndfileChannelMap(const std::vector<Speaker> &speakers) {
  std::vector<int> map;
  for (Speaker s : speakers) {
    switch (s) {
      case Speaker::FL: map.push_back(SF_CHANNEL_MAP_LEFT); break;
      case Speaker::FR: map.push_back(SF_CHANNEL_MAP_RIGHT); break;
      // A lone FC is a mono file; beside other speakers it is the centre.
      case Speaker::FC: map.push_back(speakers.size() == 1 ? SF_CHANNEL_MAP_MONO : SF_CHANNEL_MAP_CENTER); break;
      case Speaker::LFE: map.push_back(SF_CHANNEL_MAP_LFE); break;
      case Speaker::BL: map.push_back(SF_CHANNEL_MAP_REAR_LEFT); break;
      case Speaker::BR: map.push_back(SF_CHANNEL_MAP_REAR_RIGHT); break;
      case Speaker::BC: map.push_back(SF_CHANNEL_MAP_REAR_CENTER); break;
      case Speaker::SL: map.push_back(SF_CHANNEL_MAP_SIDE_LEFT); break;
      case Speaker::SR: map.push_back(SF_CHANNEL_MAP_SIDE_RIGHT); break;
    }
  }
  return map;
}

uint32_t SpeakerMask(const std::vector<Speaker> &speakers) {
  // Bit of each speaker: FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20, BC 0x100,
  // SL 0x200, SR 0x400.
  static const uint32_t kBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x100, 0x200, 0x400};
  uint32_t mask = 0;
  for (Speaker s : speakers) {
    // Each bit is a power of two, so it exceeds the mask only if it lies above all the bits set so
    // far. FL then FC gives 0x1, then 0x5; a following FR (0x2) is not above 0x5 and the result is
    // 0. A repeated speaker fails the same way.
    if (kBits[int(s)] <= mask) return 0;
    mask |= kBits[int(s)];
  }
  return mask;
}

uint32_t WaveChannelMask(uint32_t channels) { return SpeakerMask(StandardLayout(channels)); }

// Channels 4 and 5 of a 5.1 file are BL and BR, mask 0x30, and are returned; 5 then 4 falls out of
// order and gives an empty list. So do an empty map and an index outside the layout.
std::vector<Speaker> MappedLayout(uint32_t channels, const std::vector<int32_t> &map) {
  std::vector<Speaker> layout = StandardLayout(channels), mapped;
  for (int32_t c : map) {
    if (c < 0 || size_t(c) >= layout.size()) return {};
    mapped.push_back(layout[size_t(c)]);
  }
  return SpeakerMask(mapped) ? mapped : std::vector<Speaker>();
}

std::vector<uint32_t> VorbisOrder(uint32_t channels) {
  switch (channels) {
    case 3: return {0, 2, 1};                    // L C R
    case 5: return {0, 2, 1, 3, 4};              // FL C FR RL RR
    case 6: return {0, 2, 1, 4, 5, 3};           // FL C FR RL RR LFE
    case 7: return {0, 2, 1, 5, 6, 4, 3};        // FL C FR SL SR RC LFE
    case 8: return {0, 2, 1, 6, 7, 4, 5, 3};     // FL C FR SL SR RL RR LFE
    default: break;
  }
  // Four channels come here too: FL FR BL BR is already the Vorbis order.
  std::vector<uint32_t> order(channels);
  for (uint32_t k = 0; k < channels; k++) order[k] = k;
  return order;
}

std::vector<float> StandardDownmix(uint32_t from, uint32_t to) {
  std::vector<Speaker> in = StandardLayout(from), out = StandardLayout(to);
  if (in.empty() || out.empty() || to >= from) return {};
  // Mono is the stereo fold's two sides at -3 dB each.
  std::vector<Speaker> routed = to == 1 ? StandardLayout(2) : out;
  // Row by row: the gain of input c in output r is at r * from + c. For a mono result there are
  // two rows until the fold below.
  std::vector<float> m(size_t(routed.size()) * from, 0.0f);
  for (uint32_t c = 0; c < from; c++) {
    Destination d = Route(in[c], routed);
    for (int k = 0; k < d.count; k++) m[size_t(SpeakerIndex(routed, d.to[k])) * from + c] += d.gain[k];
  }
  if (to == 1) {
    std::vector<float> mono(from);
    // m[c] is the left row and m[from + c] the right. FC sits in both at 0.707, so it reaches mono
    // at 0.707 * 1.414 = 1.0, while FL arrives at 0.707.
    for (uint32_t c = 0; c < from; c++) mono[c] = kMinus3dB * (m[c] + m[from + c]);
    m = mono;
  }
  // One divisor serves all rows, which keeps the balance between the outputs. For 5.1 to stereo
  // each row adds up to 1 + 0.707 + 0.707 = 2.414, so FL ends at 0.414 and FC and BL at 0.293.
  // Sums of 1 or less are left as they are, never raised.
  double worst = 0.0;
  for (uint32_t r = 0; r < to; r++) {
    double sum = 0.0;
    for (uint32_t c = 0; c < from; c++) sum += std::fabs(m[size_t(r) * from + c]);
    worst = std::max(worst, sum);
  }
  if (worst > 1.0)
    for (float &g : m) g = float(g / worst);
  return m;
}

std::string DescribeDownmix(const std::vector<float> &matrix, uint32_t from, uint32_t to,
                            const char *indent) {
  std::vector<Speaker> in = StandardLayout(from), out = StandardLayout(to);
  std::string text;
  // An output count without a standard layout has no speaker names and gives an empty text.
  for (uint32_t r = 0; r < to && !out.empty(); r++) {
    text += indent;
    text += SpeakerName(out[r]);
    text += " =";
    bool first = true;
    for (uint32_t c = 0; c < from; c++) {
      float g = matrix[size_t(r) * from + c];
      if (g == 0.0f) continue;
      char term[48];
      std::snprintf(term, sizeof term, "%s %.3f %s", first ? "" : " +", g, SpeakerName(in[c]));
      text += term;
      first = false;
    }
    text += "\n";
  }
  return text;
}

}  // namespace mix
