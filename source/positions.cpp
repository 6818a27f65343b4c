// Position history of mixer sources: marks pairing mixer output positions with source
// positions, the mapping between them, and the exported position functions.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"

uint64_t SourceLoopBytes(const MixerSource *source) {
  const uint32_t flags = ORFA_ChannelFlags(source->channel, 0, 0);
  if (flags == ORFA_FAIL32 || !(flags & ORFA_SAMPLE_LOOP)) return 0;
  const uint64_t length = ORFA_ChannelGetLength(source->channel, ORFA_POS_BYTE);
  return length == ORFA_FAIL64 ? 0 : length;
}

static inline uint32_t HeldBytes(const MixerSource *source) {
  return uint32_t(source->held * source->frame_bytes);
}

// The byte position of the source's current frame: what the mixer has read from the
// channel less the look-ahead it holds. A look-ahead that crossed the loop point holds
// frames from the loop's start, the current frame lies that far before its end.
uint64_t ConsumedPosition(MixerSource *source) {
  const uint64_t read = g_host->GetStreamPosition(source->channel, 0);
  const uint32_t ahead = HeldBytes(source);
  if (read >= ahead) return read - ahead;
  const uint64_t loop = SourceLoopBytes(source);
  if (loop == 0) return 0;  // the channel moved under the mixer: its start is nearest
  const uint64_t before = (ahead - read) % loop;
  return before ? loop - before : 0;
}

static_assert(sizeof(MarkBlock) % alignof(PositionMark) == 0, "marks follow the block header");

// Beyond this the marks a history needs are not reserved ahead but grow as they are met.
constexpr uint32_t kMostReservedMarks = 1u << 14;

uint32_t MarksToCover(const MixerStream *mixer, uint32_t block_frames) {
  const uint64_t block_bytes = uint64_t(block_frames ? block_frames : 1) * MixerFrameBytes(mixer);
  // The blocks that end inside the history, the one before it, and a quarter more.
  const uint64_t blocks = mixer->history_length / block_bytes + 2;
  if (blocks >= kMostReservedMarks) return kMostReservedMarks;
  return uint32_t(blocks + blocks / 4 + 4);
}

bool ReservePositionMarks(MixerSource *source, uint32_t count) {
  if (source->mark_count >= count) return true;
  const uint32_t more = count - source->mark_count;
  MarkBlock *block =
      static_cast<MarkBlock *>(AllocZeroed(sizeof(MarkBlock) + size_t(more) * sizeof(PositionMark)));
  if (!block) return false;
  block->count = more;
  block->next = source->mark_blocks;
  source->mark_blocks = block;
  PositionMark *marks = reinterpret_cast<PositionMark *>(block + 1);
  for (uint32_t i = 0; i < more; i++) {
    marks[i].older = source->spare_marks;
    source->spare_marks = &marks[i];
  }
  source->mark_count = count;
  return true;
}

// A spare mark; when none is left the source's marks double, so that a history that
// needs a few more marks than before (blocks cut shorter by the scheduling) does not
// allocate again for each.
static PositionMark *TakeSpareMark(MixerSource *source) {
  if (!source->spare_marks) {
    const uint32_t count = source->mark_count;
    const uint32_t more = count < 4 ? 4 : count < kMostReservedMarks ? count : kMostReservedMarks;
    if (count > UINT32_MAX - more || !ReservePositionMarks(source, count + more)) return nullptr;
  }
  PositionMark *mark = source->spare_marks;
  source->spare_marks = mark->older;
  return mark;
}

void RecordPositionMark(MixerSource *source, uint32_t frames) {
  MixerStream *mixer = source->mixer;
  uint64_t m = MixerBlockStart(mixer) + uint32_t(frames * MixerFrameBytes(mixer));
  uint64_t s = ConsumedPosition(source);
  const uint64_t consumed = source->read_bytes - HeldBytes(source);
  source->latest_mark.mixer_position = m;
  source->latest_mark.source_position = s;
  source->has_latest_mark = 1;
  if (mixer->history_length == 0) return;

  PositionMark *newest = source->newest_mark;
  if (newest) {
    if (newest->mixer_position == m && newest->source_position == s) return;
    // A later jump at the same mixer position replaces the previous jump's mark, so the
    // first mark there (where the source arrived) and the latest one stay.
    if (newest->older && newest->older->mixer_position == m) {
      newest->mixer_position = m;
      newest->source_position = s;
      newest->consumed = consumed;
      return;
    }
  }

  PositionMark *mark;
  PositionMark *oldest = source->oldest_mark;
  if (oldest && oldest->newer && m - oldest->newer->mixer_position > mixer->history_length) {
    mark = oldest;
    source->oldest_mark = oldest->newer;
    source->oldest_mark->older = nullptr;
  } else {
    mark = TakeSpareMark(source);
    if (!mark) return;  // out of memory: the history just has a coarser segment here
    if (!oldest) source->oldest_mark = mark;
  }
  mark->mixer_position = m;
  mark->source_position = s;
  mark->consumed = consumed;
  mark->older = source->newest_mark;
  mark->newer = nullptr;
  if (mark->older) mark->older->newer = mark;
  source->newest_mark = mark;
}

void ClearPositionMarks(MixerSource *source) {
  PositionMark *mark = source->newest_mark;
  while (mark) {
    PositionMark *older = mark->older;
    mark->older = source->spare_marks;
    source->spare_marks = mark;
    mark = older;
  }
  source->newest_mark = nullptr;
  source->oldest_mark = nullptr;
  source->has_latest_mark = 0;
  source->tap.write_position = 0;
  source->tap.wrapped = 0;
}

void ReleasePositionMarks(MixerSource *source) {
  ClearPositionMarks(source);
  MarkBlock *block = source->mark_blocks;
  while (block) {
    MarkBlock *next = block->next;
    Release(block);
    block = next;
  }
  source->mark_blocks = nullptr;
  source->spare_marks = nullptr;
  source->mark_count = 0;
}

// The newest mark at or before a mixer position; null when there is none.
static PositionMark *MarkAtOrBefore(MixerSource *source, int64_t position) {
  PositionMark *a = source->newest_mark;
  while (a && int64_t(a->mixer_position) > position) a = a->older;
  return a;
}

// A byte count that moves by span from mark a to its newer mark (b's mixer position is
// strictly greater than a's, which is at or before position), at position, cut to a whole
// number of source frames.
static int64_t Along(const MixerSource *source, const PositionMark *a, int64_t position,
                     int64_t from, long double span) {
  const PositionMark *b = a->newer;
  long double along = (long double)(position - int64_t(a->mixer_position));
  long double mixer_span = (long double)int64_t(b->mixer_position - a->mixer_position);
  long double r = along * span / mixer_span + (long double)from;
  int64_t result = int64_t(r);
  int64_t frame = int64_t(source->frame_bytes);
  if (frame > 0) result -= result % frame;
  return result;
}

int64_t MapMixerPosition(MixerSource *source, int64_t position, int strict) {
  PositionMark *a = MarkAtOrBefore(source, position);
  if (!a) {
    if (strict) return -1;
    return source->oldest_mark ? int64_t(source->oldest_mark->source_position) : 0;
  }
  // Nothing is extrapolated beyond the newest mark.
  if (a == source->newest_mark) return int64_t(a->source_position);

  PositionMark *b = a->newer;
  // A looping source whose position moved otherwise than its reads between the marks
  // wrapped round the loop, maybe more than once: it went through the bytes it
  // consumed, from the loop's start after each wrap.
  const bool moved_apart = b->source_position - a->source_position != b->consumed - a->consumed;
  const uint64_t loop = moved_apart ? SourceLoopBytes(source) : 0;
  if (!loop)
    return Along(source, a, position, int64_t(a->source_position),
                 (long double)int64_t(b->source_position - a->source_position));
  return Along(source, a, position, int64_t(a->source_position),
               (long double)(b->consumed - a->consumed)) %
         int64_t(loop);
}

uint64_t MapMixerConsumed(MixerSource *source, int64_t position) {
  PositionMark *a = MarkAtOrBefore(source, position);
  if (!a) return source->oldest_mark ? source->oldest_mark->consumed : 0;
  if (a == source->newest_mark) return a->consumed;
  return uint64_t(Along(source, a, position, int64_t(a->consumed),
                        (long double)(a->newer->consumed - a->consumed)));
}

int64_t MapPlaybackPosition(MixerSource *source) {
  return MapMixerPosition(source, int64_t(g_host->GetStreamPosition(source->mixer->handle, 1)), 0);
}

void ZeroGains(MixerSource *source) {
  uint32_t n = SourceGainCount(source);
  for (uint32_t i = 0; i < n; i++) source->gains[i] = 0.0f;
  source->cached_volume = 0.0f;
}

static uint64_t TranslateSourcePosition(uint32_t channel, int64_t position, uint32_t mode) {
  uint64_t r = g_host->TranslatePosition(channel, uint64_t(position), mode);
  if (r != ORFA_FAIL64) SetError(ORFA_OK);
  return r;  // on failure ORFA's error code stands
}

extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetPosition(uint32_t channel, uint32_t mode) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL64);
  int64_t s = IsDecodingMixer(source->mixer) ? int64_t(ConsumedPosition(source))
                                             : MapPlaybackPosition(source);
  UnlockSource(&hold);
  return TranslateSourcePosition(channel, s, mode);
}

extern "C" PENDREL_API uint64_t ORFA_Mixer_ChannelGetPositionEx(uint32_t channel, uint32_t mode,
                                                                uint32_t delay) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL64);
  MixerStream *mixer = source->mixer;
  int error = ORFA_OK;
  int64_t s = -1;
  if (mixer->history_length == 0) {
    error = ORFA_ERROR_NOTAVAIL;
  } else {
    int64_t p = int64_t(g_host->GetStreamPosition(mixer->handle, 0)) - int64_t(delay);
    if (p < 0) {
      error = ORFA_ERROR_ILLPARAM;
    } else {
      s = MapMixerPosition(source, p, 1);
      if (s < 0) error = ORFA_ERROR_NOTAVAIL;  // the history does not reach back that far
    }
  }
  UnlockSource(&hold);
  if (error != ORFA_OK) return Fail(error, ORFA_FAIL64);
  return TranslateSourcePosition(channel, s, mode);
}

static bool HasVolume(const MixerSource *source) {
  uint32_t bits;
  memcpy(&bits, &source->cached_volume, sizeof bits);
  return bits != 0;  // -0.0 counts as a volume to ramp from, as any non-zero pattern
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelSetPosition(uint32_t channel, uint64_t position,
                                                          uint32_t mode) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, FALSE);
  if (!ORFA_ChannelSetPosition(channel, position, mode & ~ORFA_MIXER_POS_NORAMP)) {
    UnlockSource(&hold);
    return FALSE;  // ORFA's error code stands; the source is untouched
  }
  // A source that is itself a mixer or split stream runs callbacks inside the seek, which
  // may have detached the source (or freed the mixer, which then goes when we let go).
  AtGap(kGapSourceSeek);
  if (!SourceStillHeld(&hold)) {
    UnlockSource(&hold);
    return Succeed(TRUE);
  }
  // The filter window starts afresh from the new position.
  RestartSourceWindow(source);
  if (!((mode | source->flags) & kSrcNoRamp) && HasVolume(source)) ZeroGains(source);
  RecordPositionMark(source, 0);
  UnlockSource(&hold);
  return Succeed(TRUE);
}
