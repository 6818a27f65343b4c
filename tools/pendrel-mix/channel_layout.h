// Standard speaker layouts by channel count (the WAVE default order), the speaker
// maps and orders that file formats need, and the standard downmix between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mix {

// Speakers of the standard layouts, in the WAVE channel-mask bit order.
enum class Speaker { FL, FR, FC, LFE, BL, BR, BC, SL, SR };

// The layout of `channels` channels: mono is FC; 2 FL FR; 3 FL FR FC; 4 FL FR BL BR;
// 5 FL FR FC BL BR; 6 (5.1) FL FR FC LFE BL BR; 7 (6.1) FL FR FC LFE BC SL SR;
// 8 (7.1) FL FR FC LFE BL BR SL SR. Empty beyond 8: no standard layout.
std::vector<Speaker> StandardLayout(uint32_t channels);
// "5.1", "stereo", ... or "N channels".
std::string LayoutName(uint32_t channels);
// libsndfile's channel map values for the speakers.
std::vector<int> SndfileChannelMap(const std::vector<Speaker> &speakers);
// The WAVE channel mask of speakers in their order; 0 unless each one's bit is above
// the one before it, the only order a mask describes.
uint32_t SpeakerMask(const std::vector<Speaker> &speakers);
// The WAVE channel mask of the standard layout (0 beyond 8 channels).
uint32_t WaveChannelMask(uint32_t channels);
// The speakers that channels `map` (from 0) of a standard layout of `channels` carry,
// where they form a layout a mask describes; else empty.
std::vector<Speaker> MappedLayout(uint32_t channels, const std::vector<int32_t> &map);
// For Ogg (Vorbis and Opus), which fix their own order by channel count: the file's
// channel k carries mix channel order[k]. Identity for 1, 2 and beyond 8.
std::vector<uint32_t> VorbisOrder(uint32_t channels);

// The standard downmix from `from` channels to `to` (to < from, both at most 8):
// a speaker the smaller layout has keeps its place; the centre goes to front left
// and right at -3 dB; surrounds go to the nearest surround the smaller layout has,
// else to their front side, at -3 dB; the back centre to the back or side pair, else
// to both fronts, at -3 dB each (-6 dB into the fronts); the LFE is left out unless
// the smaller layout has one. A mono mix takes the stereo downmix's left and right
// at -3 dB each. The whole matrix is then scaled so that no row's gains add up to
// more than 1: full-scale input cannot clip. Rows are mix channels, columns input
// channels (to * from gains); empty when either count has no standard layout.
std::vector<float> StandardDownmix(uint32_t from, uint32_t to);
// Every row of a downmix, for --help, the README and the summary:
//   "L = 0.414 FL + 0.293 FC + 0.293 BL".
std::string DescribeDownmix(const std::vector<float> &matrix, uint32_t from, uint32_t to,
                            const char *indent);

}  // namespace mix
