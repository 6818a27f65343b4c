// Metering through the public API only: the output as written, the inputs through
// their data taps (the raw samples the mixer read from each stream).
#include "meters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pendrel.h"

namespace mix {

void MeterOutput(OutputMeter &meter, const void *data, uint32_t frames, uint32_t channels,
                 SampleFormat format) {
  // The mix is float whatever the file holds; an integer file clips at full scale,
  // a float file keeps what goes beyond it, which is counted all the same.
  const float *s = static_cast<const float *>(data);
  size_t samples = size_t(frames) * channels;
  double peak = meter.peak;
  uint64_t clipped = 0;
  for (size_t i = 0; i < samples; i++) {
    double v = std::fabs(double(s[i]));
    peak = std::max(peak, v);
    clipped += v >= 1.0;
  }
  if (format != SampleFormat::Float) peak = std::min(peak, 1.0);
  meter.peak = peak;
  meter.clipped += clipped;
  meter.frames += frames;
  if (meter.loudness) MeasureLoudness(*meter.loudness, s, frames);
}

void MeterInputs(Mix &mix, uint64_t block_start, uint32_t frames) {
  std::vector<float> samples;
  for (MixInput &input : mix.inputs) {
    if (!input.has_tap || !frames) continue;
    uint64_t position = ORFA_ChannelGetPosition(input.channel, ORFA_POS_BYTE);
    if (position == ORFA_FAIL64) continue;
    uint64_t read = position - input.bytes_read;
    if (position < input.bytes_read) {  // a looping stream went round
      uint64_t length = ORFA_ChannelGetLength(input.channel, ORFA_POS_BYTE);
      read = length == ORFA_FAIL64 ? position : position + length - input.bytes_read;
    }
    input.bytes_read = position;
    if (!read) continue;
    uint32_t frame_bytes = input.chans * 4;
    char probe = 0;
    uint32_t available = ORFA_Mixer_ChannelGetData(input.channel, &probe, 0);
    if (available == ORFA_FAIL32) continue;  // detached after its end
    uint64_t bytes = std::min<uint64_t>(read, available) / frame_bytes * frame_bytes;
    if (!bytes) continue;
    samples.resize(bytes / 4);
    uint32_t got = ORFA_Mixer_ChannelGetData(input.channel, samples.data(), uint32_t(bytes));
    if (got == ORFA_FAIL32) continue;
    // Each mix channel is a weighted sum of the input's channels.
    double peak = 0.0;
    uint32_t S = input.chans;
    for (uint32_t f = 0; f < got / frame_bytes; f++) {
      const float *frame = &samples[size_t(f) * S];
      for (uint32_t r = 0; r < mix.channels; r++) {
        const float *w = &input.weights[size_t(r) * S];
        double sum = 0.0;
        for (uint32_t i = 0; i < S; i++) sum += double(w[i]) * frame[i];
        peak = std::max(peak, std::fabs(sum));
      }
    }
    // Volume and fade over the block, seen from the input's own start.
    uint64_t end = block_start + frames;
    uint64_t from = block_start > input.start_frame ? block_start - input.start_frame : 0;
    uint64_t to = end > input.start_frame ? end - input.start_frame : 0;
    peak *= input.options->gain * mix.output_gain * FadeMax(input.fade, from, to);
    input.peak = std::max(input.peak, peak);
  }
}

}  // namespace mix
