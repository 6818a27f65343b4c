// A decoding user stream whose data the test releases bit by bit, so that a
// source can be late, stall and recover.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "orfa.h"

namespace testkit {

struct DripStream {
  std::vector<float> samples;  // interleaved float data
  uint32_t chans = 1;
  size_t available = 0;        // samples that may be delivered so far
  size_t delivered = 0;
  bool end = false;            // report the end once everything is delivered
  uint32_t handle = 0;

  static uint32_t Proc(uint32_t, void *buffer, uint32_t length, void *user) {
    DripStream *d = static_cast<DripStream *>(user);
    size_t can = (d->available - d->delivered) * 4;
    size_t n = length < can ? length : can;
    n -= n % (size_t(d->chans) * 4);
    std::memcpy(buffer, d->samples.data() + d->delivered, n);
    d->delivered += n / 4;
    uint32_t r = uint32_t(n);
    if (d->end && d->delivered == d->samples.size()) r |= ORFA_STREAMPROC_END;
    return r;
  }
  uint32_t Create(uint32_t rate, uint32_t channels) {
    chans = channels;
    handle = ORFA_StreamCreate(rate, channels, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT, Proc, this);
    return handle;
  }
  void ReleaseFrames(size_t frames) {
    available += frames * chans;
    if (available > samples.size()) available = samples.size();
  }
};

}  // namespace testkit
