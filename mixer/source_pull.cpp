// The source pull: one source's portion of a block, read in chunks, converted
// to floats in place, mixed by the source's kernels through a window of history
// and look-ahead, with an exact long-term rate, ramps and envelopes.
#include <math.h>
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

constexpr uint32_t kMaxChunk = 65536;

static inline uint32_t Min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool GrowReadBuffer(ReadBuffer *rb, uint32_t floats) {
  if (rb->floats >= floats) return true;
  // Half again as much: what a resampled source reads for a block varies by a frame from
  // block to block, and more under a frequency envelope, so an exact fit would grow again
  // and again for the same block length.
  const uint32_t size = floats < UINT32_MAX / 3 * 2 ? floats + floats / 2 : floats;
  float *grown = static_cast<float *>(AllocZeroed(size_t(size) * sizeof(float)));
  if (!grown) return false;
  Release(rb->data);
  rb->data = grown;
  rb->floats = size;
  return true;
}

static inline void ZeroFrames(float *window, uint32_t S, uint32_t from, uint32_t count) {
  memset(window + size_t(from) * S, 0, size_t(count) * S * sizeof(float));
}

// The window holds the history from frame kHistoryContext - (H - 1) on: H - 1 frames of
// context, the current frame and the held frames.
static inline uint32_t WindowInHistory(const MixerSource *source) {
  return kHistoryContext + 1 - source->taps / 2;
}

// A chunk's window: its first frames[0] frames in the read buffer (all of them for a
// chunk read into it), then, for a chunk read in place, the frames the host lent, in one
// run of the stream's memory or two when the read wrapped at the loop point.
struct ChunkWindow {
  const float *run[3];
  uint32_t frames[3];
  uint32_t runs;
  void *stream;        // the host's reference, for the borrows
  uint32_t borrowed;   // borrows to give back once the chunk is mixed
};

static ChunkWindow InReadBuffer(const float *window) {
  ChunkWindow w = {};
  w.run[0] = window;
  w.frames[0] = UINT32_MAX;
  w.runs = 1;
  return w;
}

static void ReturnBorrows(ChunkWindow *w) {
  for (uint32_t i = 0; i < w->borrowed; i++) g_host->ReturnStreamData(w->stream);
  w->borrowed = 0;
}

// Runs of count window frames from frame first: f(run start, frames) for each run met.
template <typename F>
static void ForWindowFrames(const ChunkWindow *w, uint32_t S, uint32_t first, uint32_t count, F f) {
  for (uint32_t i = 0; i < w->runs && count > 0; i++) {
    if (first >= w->frames[i]) {
      first -= w->frames[i];
      continue;
    }
    const uint32_t n = Min32(count, w->frames[i] - first);
    f(w->run[i] + size_t(first) * S, n);
    first = 0;
    count -= n;
  }
}

// Keeps the context and the held frames of a window whose next current frame is window
// frame from + H - 1. The context the window does not reach back to comes from the old
// history, or is silence when the window started afresh.
static void SaveHistory(MixerSource *source, const ChunkWindow *window, uint32_t from, bool fresh) {
  const uint32_t S = source->S;
  const size_t frame = size_t(S) * sizeof(float);
  const uint32_t before = WindowInHistory(source);
  uint32_t kept = 0;
  if (from < before) {
    kept = before - from;
    if (fresh) memset(source->history, 0, kept * frame);
    else memmove(source->history, source->history + size_t(from) * S, kept * frame);
  }
  float *to = source->history + size_t(kept) * S;
  ForWindowFrames(window, S, from + kept - before, kHistoryContext + source->held - kept,
                  [&](const float *run, uint32_t frames) {
                    memcpy(to, run, frames * frame);
                    to += size_t(frames) * S;
                  });
}

// Reads the frames of a chunk of a float memory stream in place: whole, the window goes on
// from frame `first` in the host's memory; short (the stream ends, or the host would meet
// a sync), what was lent is copied into the read buffer at target, as an ordinary read
// would have put it, and ORFA_ChannelGetData reads the rest there. A resampled chunk
// takes one run (a filter's window never spans two), and the read buffer also gets the
// run's first T frames, so that the frames whose windows begin before the run are mixed
// there. The bytes read, or ORFA_FAIL32 when nothing came.
static uint32_t ReadInPlace(MixerSource *source, ChunkWindow *w, float *target, uint32_t frames,
                            uint32_t first, bool resampled) {
  const uint32_t H = source->taps / 2;
  const uint32_t frame_bytes = source->frame_bytes;
  const uint32_t wanted = frames * frame_bytes;
  uint32_t r = 0;
  w->stream = source->in_place;
  while (w->borrowed < (resampled ? 1u : 2u) && r < wanted) {
    const void *data;
    const uint32_t b = g_host->BorrowStreamData(source->in_place, wanted - r, &data);
    if (b == ORFA_FAIL32 || b == 0) break;
    w->borrowed++;
    w->run[w->borrowed] = static_cast<const float *>(data);
    w->frames[w->borrowed] = b / frame_bytes;
    r += b;
    source->read_hint = static_cast<const char *>(data) + b;
  }
  if (r == wanted && resampled) {
    memcpy(target, w->run[1], size_t(Min32(source->taps, w->frames[1])) * frame_bytes);
    w->frames[0] = first;
    w->runs = 2;
    return r;
  }
  if (r == wanted) {
    // The look-ahead kept from the last chunk is mixed from the read buffer: joined
    // there by the next few frames to a whole number of eight, so that neither part
    // ends in single frames.
    const uint32_t join = Min32((8 - (first - (H - 1)) % 8) % 8, w->frames[1]);
    memcpy(target, w->run[1], size_t(join) * frame_bytes);
    w->run[1] += size_t(join) * source->S;
    w->frames[1] -= join;
    w->frames[0] = first + join;
    w->runs = 1 + w->borrowed;
    return r;
  }
  uint8_t *to = reinterpret_cast<uint8_t *>(target);
  for (uint32_t i = 1; i <= w->borrowed; i++) {
    memcpy(to, w->run[i], size_t(w->frames[i]) * frame_bytes);
    to += size_t(w->frames[i]) * frame_bytes;
  }
  ReturnBorrows(w);
  const uint32_t more = ORFA_ChannelGetData(source->channel, to, wanted - r);
  if (more != ORFA_FAIL32 && int32_t(more) > 0) r += more;
  return r > 0 ? r : ORFA_FAIL32;
}

// Output frames before the read position would pass 64 bits.
static inline uint64_t PositionRoom(const MixerSource *source) {
  return (UINT64_MAX - SourcePosition(source)) / SourceStep(source);
}

// Chunk length: ramps, envelope nodes, glide pieces, the chunk cap and the room of the
// read position, in that order; a glide's piece sets its step here.
static uint32_t ChunkLength(MixerStream *mixer, MixerSource *source, uint32_t left) {
  uint32_t n = left;
  Envelope *vol = &source->envelope[kEnvVol];
  Envelope *pan = &source->envelope[kEnvPan];
  Envelope *freq = &source->envelope[kEnvFreq];
  if (source->ramp_frames > 0) {
    n = Min32(n, source->ramp_frames);
  } else {
    if (EnvelopeRuns(vol)) n = UpToNode(n, vol);
    if (EnvelopeRuns(pan)) n = UpToNode(n, pan);
  }
  const bool glides = EnvelopeSegmentSlopes(freq);
  if (glides) {
    // A glide updates the step at least every 20 ms.
    uint32_t glide = mixer->rate > 5049 ? uint32_t(mixer->rate / 50) : 100u;
    n = Min32(n, glide);
  }
  if (EnvelopeRuns(freq)) n = UpToNode(n, freq);
  n = Min32(n, kMaxChunk);
  if (glides) UpdateGlideStep(mixer, source, n);
  if (PositionRoom(source) < n) {
    n = uint32_t(PositionRoom(source));
    // A glide's piece takes the step of its middle, and so of its new middle once cut.
    if (glides) {
      UpdateGlideStep(mixer, source, n);
      if (PositionRoom(source) < n) n = uint32_t(PositionRoom(source));
    }
  }
  return n;
}

// Output frames, at most n, whose positions lie before frame `frames` of the window.
static uint32_t FramesBefore(uint64_t position, uint64_t step, uint64_t frames, uint32_t n) {
  // Past every position a chunk can reach (ChunkLength keeps them below 2^64).
  if (frames >> (64 - kPositionShift)) return n;
  const uint64_t bound = frames << kPositionShift;
  if (position >= bound) return 0;
  const uint64_t count = (bound - position - 1) / step + 1;
  return count < n ? uint32_t(count) : n;
}

// Output frames, at most n, before a source's end at window frame `end`. The exact
// position is the fixed-point one plus the drift; at a whole number of source frames a
// second it lies on a grid of 1/rate of the mixer's frames, and counted there the source
// gives ceil(its length x mixer rate / source rate) frames, whichever way its step was
// rounded. Off the grid (a glide, a fractional rate) the fixed-point positions count.
static uint32_t FramesBeforeEnd(const MixerStream *mixer, const MixerSource *source,
                                uint64_t end, uint32_t n) {
  const uint32_t count = FramesBefore(SourcePosition(source), SourceStep(source), end, n);
  const long double b = (long double)uint32_t(mixer->rate);
  const long double one = (long double)kPositionOne;
  // Both in 1/b of a source frame: the step's exact value and the position.
  const long double step = ((long double)SourceStep(source) / one + source->step_error) * b;
  const long double at = ((long double)SourcePosition(source) / one + source->drift) * b;
  const long double whole_step = roundl(step), grid = roundl(at);
  if (!(whole_step >= 1 && whole_step < 4294967296.0L && grid >= 0 && end < (1u << 31) &&
        fabsl(step - whole_step) < 1e-6L && fabsl(at - grid) < 1e-3L))
    return count;
  const uint64_t to_end = end * uint64_t(uint32_t(mixer->rate));
  const uint64_t from = uint64_t(grid), per_frame = uint64_t(whole_step);
  if (from >= to_end) return 0;
  const uint64_t exact = (to_end - from + per_frame - 1) / per_frame;
  return exact < n ? uint32_t(exact) : n;
}

PortionResult MixSourcePortion(MixerStream *mixer, MixerSource *source, float *destination,
                               uint32_t wanted, ReadBuffer *rb) {
  PortionResult result = {wanted, false};
  const uint32_t M = mixer->channels;
  const uint32_t S = source->S;
  const uint32_t sample_size = source->frame_bytes / (S ? S : 1);
  // Frames of this portion that precede it in the block (its lead-in).
  const uint32_t lead_in = uint32_t(source->delay);

  // A change of the precise-rate mode takes effect here, at the source's next portion.
  if ((source->precise_rate != 0) != PreciseRate()) UpdateSourceStep(mixer, source);

  while (result.left > 0) {
    const uint32_t T = source->taps;
    const uint32_t H = T / 2;
    uint32_t n = ChunkLength(mixer, source, result.left);
    if (n == 0) break;
    uint32_t need = uint32_t((SourceStep(source) * n + SourcePosition(source)) >> kPositionShift);

    // Held frames beyond the look-ahead (left by a longer filter) are mixed before more
    // are read.
    const uint32_t h0 = source->held;
    const uint32_t valid = H - 1 + h0;
    if (!GrowReadBuffer(rb, (T + H + 1 + need > valid ? T + H + 1 + need : valid) * S)) break;
    float *window = rb->data;
    ChunkWindow chunk = InReadBuffer(window);
    if (h0 == 0) ZeroFrames(window, S, 0, H - 1);
    else memcpy(window, source->history + size_t(WindowInHistory(source)) * S,
                size_t(valid) * S * sizeof(float));

    int64_t K;
    bool stop = false;
    // The history is kept once the chunk is mixed: the kernel then meets the frames read
    // in their order, and the copy finds the last of them at hand. Nothing between the
    // read and the kernel runs a callback.
    bool save = false, save_fresh = false;
    uint32_t save_from = 0;
    auto save_history = [&] {
      if (save) SaveHistory(source, &chunk, save_from, save_fresh);
      save = false;
    };
    // A chunk that consumes no whole frame still needs its look-ahead: never mix
    // window frames that hold no source data.
    if (h0 >= need + H + 1) {
      K = need;
      if (need > 0) {
        source->held -= need;
        save = true;
        save_from = need;
      }
    } else {
      float *target = window + size_t(H - 1 + h0) * S;
      // Without a tap, which keeps the raw bytes, integer samples come as floats:
      // ORFA converts them as it copies them, one pass instead of two.
      const uint32_t frames = need + H - h0 + 1;
      const bool as_float = !(source->sample_flags & ORFA_SAMPLE_FLOAT) && !source->tap.data &&
                            frames <= (ORFA_DATA_FLOAT - 1) / (S * 4u);
      const bool in_place = source->in_place && !source->tap.data && !source->syncs;
      if (source->syncs) BeginSourceRead(source, h0, lead_in + (wanted - result.left));
      uint32_t r = in_place   ? ReadInPlace(source, &chunk, target, frames, H - 1 + h0,
                                            !SourceStepIsOne(source))
                   : as_float ? ORFA_ChannelGetData(source->channel, target, frames * S * 4 | ORFA_DATA_FLOAT)
                              : ORFA_ChannelGetData(source->channel, target, frames * source->frame_bytes);
      EndSourceRead(source);
      uint32_t got = 0;
      if (r != ORFA_FAIL32 && int32_t(r) > 0) {
        if (as_float) {
          got = r / (S * 4);
        } else {
          if (source->tap.data) PushSourceBuffer(&source->tap, target, r);
          if (!(source->sample_flags & ORFA_SAMPLE_FLOAT))
            g_host->ConvertToFloat(target, target, r / sample_size, sample_size);
          got = r / source->frame_bytes;
        }
      }
      source->read_bytes += uint64_t(got) * source->frame_bytes;
      uint32_t total = h0 + got;
      source->held = Min32(total, H + 1);
      uint32_t kept_from = total - source->held;  // where the saved window begins
      int64_t avail = int64_t(total) - H - 1;
      bool ends = false;  // too little arrived to mix anything
      if (int64_t(need) <= avail) {
        K = avail;
      } else {
        // A draining source mixes its held frames against the trailing zeros even in a
        // chunk that consumes no whole frame (K = 0); a late one waits for more.
        bool draining = false;
        if (ORFA_ChannelIsActive(source->channel) != 0) {
          K = avail;  // only late
        } else {
          // Run out: drain the look-ahead against trailing zeros.
          uint32_t a = avail > 0 ? uint32_t(avail) : 0;
          uint32_t missing = need - a;
          if (missing >= source->held) {
            K = a + source->held;
            ZeroFrames(window, S, uint32_t(K) + H - 1, H + 1);
            source->held = 0;
            result.ran_out = true;
          } else {
            ZeroFrames(window, S, source->held + H + a - 1, missing + H - source->held + 1);
            kept_from = need;
            source->held -= missing;
            K = need;
            draining = true;
          }
        }
        ends = K <= 0 && !draining;
        stop = (source->state & kStateOwnStream) != 0;
      }
      save = source->held > 0;
      save_from = kept_from;
      save_fresh = h0 == 0;
      if (ends) {
        save_history();
        ReturnBorrows(&chunk);
        break;
      }
    }

    uint32_t out = 0;
    if (K >= int64_t(source->read_position >> 17)) {
      const bool direct = SourceStepIsOne(source);
      if (direct) {
        out = uint32_t(K < int64_t(n) ? K : n);
      } else {
        out = result.ran_out ? FramesBeforeEnd(mixer, source, uint64_t(K), n)
                             : FramesBefore(SourcePosition(source), SourceStep(source),
                                            uint64_t(K + 1), n);
        RefreshRowSlots(source);
      }
      if (destination && out > 0 && (source->cached_volume != 0.0f || source->ramp_frames > 0)) {
        const KernelRun run = SourceKernelRun(source, M);
        if (direct) {
          // Frame by frame a direct kernel's gains follow one another across calls, so
          // each run of the window is mixed on its own with the same bits.
          float *to = destination;
          ForWindowFrames(&chunk, S, H - 1 + ((source->read_position + 0x10000) >> 17), out,
                          [&](const float *input, uint32_t frames) {
                            source->direct_kernel(&run, input, to, frames);
                            to += size_t(frames) * M;
                          });
        } else {
          // Read in place: the frames whose windows begin in the read buffer are mixed
          // there, the others from the host's memory, the ramp going on between the calls.
          const uint32_t before =
              chunk.runs > 1 ? FramesBefore(run.position, run.step, chunk.frames[0], out) : out;
          if (before > 0) source->resample_kernel(&run, window, destination, before);
          if (before < out) {
            KernelRun lent = run;
            lent.position += uint64_t(before) * run.step -
                             (uint64_t(chunk.frames[0]) << kPositionShift);
            source->resample_kernel(&lent, chunk.run[1], destination + size_t(before) * M,
                                    out - before);
          }
        }
      }
      save_history();
      if (!SourceStepIsOne(source)) {
        const uint64_t next = SourcePosition(source) + out * SourceStep(source);
        const uint64_t consumed = uint64_t(K) << kPositionShift;
        // An end counted exactly may fall just after the last fixed-point position.
        SetSourcePosition(source, next > consumed ? next - consumed : 0);
      }

      // Rate drift: the exact ratio less the step, summed. Off the precise mode the step
      // alternates between the two values around the exact ratio.
      if (source->step_error != 0.0) {
        source->drift += out * source->step_error;
        if (source->precise_rate) {
          // The step stays: it is the ratio within 2^-49.
        } else if (source->drift > 0 && source->step_error > 0) {
          source->step += 1;
          source->step_error -= 1.0 / 131072.0;
        } else if (source->drift < 0 && source->step_error < 0) {
          source->step -= 1;
          source->step_error += 1.0 / 131072.0;
        }
      }
      if (destination) destination += size_t(out) * M;

      if (source->ramp_frames > 0) {
        source->ramp_frames -= out;
        if (source->ramp_frames == 0) {
          uint32_t gains = SourceGainCount(source);
          float *targets = SourceTargets(source);
          for (uint32_t i = 0; i < gains; i++) {
            source->increments[i] = 0.0f;
            source->gains[i] = targets[i];
          }
        }
      }

      uint32_t chunk_end = lead_in + (wanted - result.left) + out;
      uint32_t gain_nodes = 0;  // volume and pan nodes passed
      for (uint32_t k = 1; k <= 3; k++) {
        Envelope *env = &source->envelope[k - 1];
        if (!EnvelopeRuns(env)) continue;
        const uint32_t passed = AdvanceEnvelope(env, out);
        if (k != 1) {
          gain_nodes += passed;
        } else if (passed > 0 && !EnvelopeSegmentSlopes(env)) {
          // Past a frequency node the rate is the envelope's there; a glide's next piece
          // takes its own when its chunk begins.
          UpdateGlideStep(mixer, source, 0);
        }
        if (passed > 0 && source->syncs) {
          uint64_t position = g_host->GetStreamPosition(mixer->handle, 0) +
                              uint64_t(chunk_end) * M * mixer->sample_size;
          FireEnvelopeSyncs(mixer, source, k, position);
        }
      }

      // Past a node the envelope may jump, even into a flat segment.
      if (source->ramp_frames == 0 &&
          (gain_nodes > 0 || EnvelopeSegmentSlopes(&source->envelope[kEnvVol]) ||
           EnvelopeSegmentSlopes(&source->envelope[kEnvPan])))
        UpdateSourceGains(mixer, source, 0);
      result.left -= out;
    } else {
      // The frames that arrived all lie before the read position: they are
      // consumed into the history, so the position stays relative to the new
      // current frame.
      source->read_position -= uint32_t(K) * 0x20000u;
      save_history();
    }
    ReturnBorrows(&chunk);

    if (stop || result.ran_out || (source->state & kStateRemove)) break;
  }
  return result;
}
