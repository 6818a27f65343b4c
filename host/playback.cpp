// Playback buffers and the clock: filling, consuming, data and level queries.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host.h"

namespace orfa {

namespace {

// 20 ms of frames, the span of a level reading.
uint32_t LevelBytes(const Channel *ch) { return std::max<uint32_t>(ch->rate / 50, 1) * ch->frame_bytes; }

// Returns two peaks packed in one word, channel side 0 in the low 16 bits and side 1 in the high
// 16 bits. Each runs from 0 to 32768, so both fit. Zero bytes give zero.
uint32_t Peak(const uint8_t *data, uint32_t bytes, const Channel *ch) {
  uint32_t peak[2] = {0, 0};
  uint32_t samples = bytes / ch->sample_size;
  for (uint32_t i = 0; i < samples; i++) {
    uint32_t v;
    if (ch->sample_size == 1) {
      // 8-bit samples are unsigned around 128: a byte of 0 gives 128 * 256 = 32768, and 255 gives
      // 127 * 256 = 32512.
      v = uint32_t(std::abs(int(data[i]) - 128)) * 256;
    } else if (ch->sample_size == 2) {
      int16_t s;
      std::memcpy(&s, data + 2 * i, 2);
      // Widened to int before abs, so -32768 becomes 32768 without overflowing.
      v = uint32_t(std::abs(int(s)));
    } else {
      float f;
      std::memcpy(&f, data + 4 * i, 4);
      float a = std::fabs(f) * 32768.0f;
      // The negated test also catches NaN, which counts as silence, while infinities and
      // overdriven samples clamp to 32768. Converting any of these straight to an integer would be
      // undefined.
      v = !(a < 32768.0f) ? (std::isnan(a) ? 0 : 32768) : uint32_t(a);
    }
    // Even channels feed the low half and odd ones the high half, so with six channels 0, 2 and 4
    // share a peak. Mono fills both halves.
    uint32_t side = (i % ch->chans) & 1;
    if (ch->chans == 1) peak[1] = std::max(peak[1], v);
    peak[side] = std::max(peak[side], v);
  }
  return peak[0] | (peak[1] << 16);
}

// Copies up to `bytes` of unheard buffer data from the heard position on, with the
// ChannelLock held.
uint32_t CopyBuffered(Channel *ch, uint8_t *out, uint32_t bytes) {
  // Whole frames only, and no more than is buffered. Nothing is consumed, so repeated calls can
  // return the same data.
  uint32_t n = std::min(bytes - bytes % ch->frame_bytes, ch->fill);
  if (n == 0) return 0;  // the ring may not exist yet
  // The span may wrap: with capacity 1000, head 900 and n 300, 100 bytes come from the end of the
  // ring and 200 from its start.
  uint32_t first = std::min(n, ch->capacity - ch->head);
  std::memcpy(out, ch->ring.data() + ch->head, first);
  std::memcpy(out + first, ch->ring.data(), n - first);
  return n;
}

// Switches between playing and stalled only; a stopped or paused channel keeps its state even when
// its buffer is filled. An empty buffer whose source has ended doesn't count as a stall.
void UpdateStall(Channel *ch) {
  uint32_t state = ch->state.load();
  if (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED) return;
  ch->state = (ch->fill == 0 && !ch->source_ended) ? ORFA_ACTIVE_STALLED : ORFA_ACTIVE_PLAYING;
}

// Takes up to `bytes` from a decoding stream: the number delivered, or ORFA_FAIL32
// once it has ended and nothing could be read. Every sync met fires before it returns.
// With as_float (memory streams of 8 or 16-bit samples) the samples arrive in out as
// floats, converted as they are taken; the count stays in bytes of samples.
uint32_t ReadDecoding(Channel *ch, uint8_t *out, uint32_t bytes, bool as_float = false) {
  Scratch<SyncEvent> borrowed;
  std::vector<SyncEvent> &events = borrowed.v;
  uint32_t done = 0;
  {
    ChannelLockGuard lock(ch);
    if (ch->freed) {
      SetError(ORFA_ERROR_HANDLE);
      return ORFA_FAIL32;
    }
    if (ch->source_ended) {
      SetError(ORFA_ERROR_ENDED);
      return ORFA_FAIL32;
    }
    uint64_t start = ch->taken;
    while (done < bytes) {
      float *floats = as_float ? reinterpret_cast<float *>(out) + done / ch->sample_size : nullptr;
      uint32_t r = ProduceOnce(ch, out + done, bytes - done, &events, nullptr, done, floats);
      done += r;
      if (r == 0) break;
    }
    std::unique_lock<std::mutex> hold(ch->m, std::defer_lock);
    if (ch->taken_waiting.load()) hold.lock();  // after the read moved `taken` (TriggerSync)
    auto &waiting = ch->taken_events;
    if (hold.owns_lock()) {
      // One pass that keeps the rest in order: many events may fall due at once.
      size_t kept = 0;
      for (SyncEvent &ev : waiting) {
        if (ev.at < ch->taken) {
          ev.order = ev.at >= start ? double(ev.at - start) : 0.0;
          events.push_back(ev);
        } else {
          waiting[kept++] = ev;
        }
      }
      waiting.resize(kept);
      ch->taken_waiting = !waiting.empty();
    }
  }
  StableSort(events, 0, [](const SyncEvent &a, const SyncEvent &b) { return a.order < b.order; });
  FireEvents(ch, events);
  if (done == 0 && ch->source_ended) {
    SetError(ORFA_ERROR_ENDED);
    return ORFA_FAIL32;
  }
  SetError(ORFA_OK);
  return done;
}

// Moves the heard position on. `bytes` must not exceed `fill`, which is unsigned and would wrap;
// StepDevice clamps it.
void Consume(Channel *ch, uint32_t bytes) {
  ch->head = (ch->head + bytes) % std::max<uint32_t>(ch->capacity, 1);
  ch->fill -= bytes;
  ch->consumed += bytes;
  while (ch->marks.size() > 1 && ch->marks[1].offset <= ch->consumed) ch->marks.pop_front();
  // Marks tie a buffer offset to a stream position, and one is kept at all times so front() is
  // valid. If a loop wrapped at offset 1000, the mark {1000, 0} makes consumed 1200 read as
  // position 200.
  const BufferMark &mark = ch->marks.front();
  if (mark.offset <= ch->consumed) ch->heard = mark.position + (ch->consumed - mark.offset);
}

}  // namespace

// At least one frame and at most 1 GiB in whole frames, which keeps the result within 32 bits. For
// example, 500 ms at 44100 Hz with 4-byte frames is 22050 * 4 = 88200 bytes.
uint32_t BufferBytesFor(const Channel *ch, uint32_t ms) {
  uint64_t frames = std::max<uint64_t>(uint64_t(ch->rate) * ms / 1000, 1);
  uint64_t limit = (uint64_t(1) << 30) / ch->frame_bytes;
  return uint32_t(std::min(frames, limit) * ch->frame_bytes);
}

void FillBuffer(Channel *ch, uint32_t target, std::vector<SyncEvent> *fire) {
  if (ch->freed || ch->capacity == 0) return;
  target = std::min(target, ch->capacity);
  Scratch<SyncEvent> borrowed_events;
  Scratch<BufferMark> borrowed_marks;
  std::vector<SyncEvent> &events = borrowed_events.v;
  std::vector<BufferMark> &marks = borrowed_marks.v;
  while (ch->fill < target && !ch->source_ended) {
    uint32_t tail = (ch->head + ch->fill) % ch->capacity;
    uint32_t space = std::min(target - ch->fill, ch->capacity - tail);
    events.clear();
    marks.clear();
    uint32_t r = ProduceOnce(ch, ch->ring.data() + tail, space, &events, &marks, 0);
    std::lock_guard<std::mutex> hold(ch->m);
    for (const BufferMark &mark : marks) ch->marks.push_back({ch->written + mark.offset, mark.position});
    for (SyncEvent &ev : events) {
      if (IsMixTime(ch, ev.sync)) {
        fire->push_back(ev);
      } else {
        ev.at = ch->written + uint64_t(ev.order);
        ch->heard_events.push_back(ev);
      }
    }
    ch->written += r;
    ch->fill += r;
    if (r == 0) break;
  }
  UpdateStall(ch);
}

// Empties the buffer by moving `consumed` up to `written` instead of resetting both. The offsets
// never run backwards, which is how MixChannel notices that unsent data was dropped. FreeStream
// calls this with the ChannelLock and `m` held.
void FlushBuffer(Channel *ch) {
  ch->consumed = ch->written;
  ch->fill = 0;
  ch->head = 0;
  ch->heard_events.clear();
  ch->taken_events.clear();
  ch->taken_waiting = false;
  ch->marks.clear();
  ch->marks.push_back({ch->written, ch->taken});
}

void SetStreamPosition(Channel *ch, uint64_t position) {
  ch->taken = position;
  ch->heard = position;
  ch->marks.clear();
  ch->marks.push_back({ch->written, position});
  // Memory and file streams have a known length, so the end follows from the position. Callback
  // streams can't tell in advance and are asked again.
  if (ch->kind == Kind::Memory || ch->kind == Kind::File)
    ch->source_ended = ch->data_length == 0 || (position >= ch->data_length && !(ch->flags & ORFA_SAMPLE_LOOP));
  else
    ch->source_ended = false;
}

namespace {

// A heard-time event that fell due in a step, `time` seconds into it.
struct Due {
  ChannelRef ch;
  SyncEvent ev;
  double time;
};

}  // namespace

void StepDevice(uint32_t device, uint64_t microseconds, uint64_t (*heard)(Channel *, void *),
                void *context) {
  Scratch<ChannelRef> borrowed_playing, borrowed_ended;
  Scratch<Due> borrowed_due;
  Scratch<SyncEvent> borrowed_fire;
  std::vector<ChannelRef> &playing = borrowed_playing.v;
  std::vector<ChannelRef> &ended = borrowed_ended.v;
  std::vector<Due> &due = borrowed_due.v;
  std::vector<SyncEvent> &fire = borrowed_fire.v;
  DeviceChannels(device, &playing);
  std::erase_if(playing, [](const ChannelRef &ch) {
    uint32_t state = ch->state.load();
    return ch->decoding || (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED);
  });
  for (ChannelRef &ch : playing) {
    fire.clear();
    {
      ChannelLockGuard lock(ch.get());
      if (ch->freed) continue;
      // A stream that ran dry is played again as soon as it has data.
      if (ch->fill == 0 && !ch->source_ended) FillBuffer(ch.get(), ch->capacity, &fire);
      std::lock_guard<std::mutex> hold(ch->m);
      uint64_t bytes;
      if (heard) {
        bytes = std::min<uint64_t>(heard(ch.get(), context), ch->fill);
      } else {
        uint64_t units = microseconds * ch->rate + ch->clock_remainder;
        ch->clock_remainder = units % 1000000;
        bytes = std::min<uint64_t>(units / 1000000 * ch->frame_bytes, ch->fill);
      }
      uint64_t before = ch->consumed;
      Consume(ch.get(), uint32_t(bytes));
      double per_second = double(ch->frame_bytes) * ch->rate;
      auto &waiting = ch->heard_events;
      size_t kept = 0;
      // An event at the heard position falls due once the position moves on to it: a
      // channel whose sound has not reached the listener yet (just played, or just
      // sent to a new place) holds its position while nothing of it plays.
      const bool moved = bytes > 0 || (ch->source_ended && ch->fill == 0);
      for (SyncEvent &ev : waiting) {
        if (ev.at < ch->consumed || (ev.at == ch->consumed && moved)) {
          double t = ev.at > before ? double(ev.at - before) / per_second : 0.0;
          due.push_back({ch, ev, t});
        } else {
          waiting[kept++] = ev;
        }
      }
      waiting.resize(kept);
      if (ch->source_ended && ch->fill == 0) {
        ch->state = ORFA_ACTIVE_STOPPED;
        ended.push_back(ch);
      }
    }
    FireEvents(ch.get(), fire);
  }
  StableSort(due, 0, [](const Due &a, const Due &b) {
    return a.time < b.time || (a.time == b.time && a.ch == b.ch && a.ev.at < b.ev.at);
  });
  for (Due &d : due) FireEvent(d.ch.get(), d.ev);
  for (ChannelRef &ch : ended)
    if (ch->flags & ORFA_STREAM_AUTOFREE) FreeStream(ch->handle);
  for (ChannelRef &ch : playing) {
    uint32_t state = ch->state.load();
    if (ch->freeing || (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED)) continue;
    fire.clear();
    {
      ChannelLockGuard lock(ch.get());
      FillBuffer(ch.get(), ch->capacity, &fire);
    }
    FireEvents(ch.get(), fire);
  }
}

}  // namespace orfa

using namespace orfa;

// Decoding channels are read forward, which moves their position and fires syncs; for others the
// upcoming buffered data is copied and playback is unaffected.
ORFA_EXPORT uint32_t ORFA_ChannelGetData(uint32_t handle, void *buffer, uint32_t length) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL32;
  bool want_float = (length & ORFA_DATA_FLOAT) != 0;
  uint32_t bytes = length & ~uint32_t(ORFA_DATA_FLOAT);
  if ((bytes & 0x80000000u) || (!buffer && bytes)) {
    SetError(ORFA_ERROR_ILLPARAM);
    return ORFA_FAIL32;
  }
  // With the float flag the length counts float bytes: 4096 asks for 1024 samples, which is 2048
  // bytes of 16-bit source, and the return value is scaled back to 4096.
  uint32_t samples = want_float ? bytes / 4 : bytes / ch->sample_size;
  uint32_t raw = samples * ch->sample_size;
  raw -= raw % ch->frame_bytes;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t got;
  bool converted = false;
  if (ch->decoding) {
    if (raw == 0) {
      SetError(ch->source_ended ? ORFA_ERROR_ENDED : ORFA_OK);
      return ch->source_ended ? ORFA_FAIL32 : 0;
    }
    // Integer memory samples become floats as they are taken, in one pass.
    converted = want_float && ch->sample_size != 4 && ch->kind == Kind::Memory;
    got = ReadDecoding(ch.get(), out, raw, converted);
    if (got == ORFA_FAIL32) return got;
  } else {
    ChannelLockGuard lock(ch.get());
    if (bytes == 0) {  // how much is buffered
      SetError(ORFA_OK);
      return want_float ? ch->fill / ch->sample_size * 4 : ch->fill;
    }
    got = CopyBuffered(ch.get(), out, raw);
  }
  // Other integer samples widen to floats in place, from the end backwards.
  if (want_float && ch->sample_size != 4 && !converted)
    ConvertToFloat(out, reinterpret_cast<float *>(out), got / ch->sample_size, ch->sample_size);
  SetError(ORFA_OK);
  return want_float ? got / ch->sample_size * 4 : got;
}

ORFA_EXPORT uint32_t ORFA_ChannelGetLevel(uint32_t handle) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return ORFA_FAIL32;
  // The thread's own span: a level read beside a playing mixer (under its lock, through a
  // data tap) allocates only the first time.
  Scratch<uint8_t> borrowed;
  std::vector<uint8_t> &span = borrowed.v;
  span.resize(LevelBytes(ch.get()));
  uint32_t got;
  if (ch->decoding) {
    got = ReadDecoding(ch.get(), span.data(), uint32_t(span.size()));
    if (got == ORFA_FAIL32) return got;
  } else {
    uint32_t state = ch->state.load();
    if (state != ORFA_ACTIVE_PLAYING && state != ORFA_ACTIVE_STALLED) {
      SetError(ORFA_ERROR_NOPLAY);
      return ORFA_FAIL32;
    }
    ChannelLockGuard lock(ch.get());
    got = CopyBuffered(ch.get(), span.data(), uint32_t(span.size()));
  }
  SetError(ORFA_OK);
  return Peak(span.data(), got, ch.get());
}

ORFA_EXPORT BOOL ORFA_ChannelUpdate(uint32_t handle, uint32_t length) {
  ChannelRef ch = FindChannel(handle);
  if (!ch) return FALSE;
  if (ch->decoding) {
    SetError(ORFA_ERROR_DECODE);
    return FALSE;
  }
  std::vector<SyncEvent> fire;
  {
    ChannelLockGuard lock(ch.get());
    if (ch->freed) {
      SetError(ORFA_ERROR_HANDLE);
      return FALSE;
    }
    // The ring is created on first use, so a stream can be prefilled before it plays. `m` is
    // released again before FillBuffer, which locks it.
    if (ch->capacity == 0) {
      std::lock_guard<std::mutex> hold(ch->m);
      ch->capacity = BufferBytesFor(ch.get(), BufferMs());
      ch->ring.assign(ch->capacity, 0);
    }
    // `length` is a level in milliseconds: asking for 100 when 300 are already buffered adds
    // nothing. Zero fills the whole buffer, and FillBuffer caps larger values at the capacity.
    FillBuffer(ch.get(), length ? BufferBytesFor(ch.get(), length) : ch->capacity, &fire);
  }
  FireEvents(ch.get(), fire);
  SetError(ORFA_OK);
  return TRUE;
}
