// Attaching channels to mixers, changing source flags, and detaching sources.
#include <string.h>

#include "frame/frame.h"
#include "mixer/mixer.h"
#include "pendrel.h"
#include "split/split.h"

// Everything a source owns except its place in the list; the mixer's lock may or
// may not be held.
static void DisposeSource(MixerSource *source) {
  if (source->free_sync) ORFA_ChannelRemoveSync(source->channel, source->free_sync);
  if (source->attrib_sync) ORFA_ChannelRemoveSync(source->channel, source->attrib_sync);
  if (source->syncs) FreeSourceSyncs(source);
  ReleasePositionMarks(source);
  if (source->tap.data) FreeSourceBuffer(&source->tap);
  FreeEnvelopes(source);
  ReleaseFilterTable(source->coeffs);
  Release(source->row_keys);
  Release(source->shifted_keys);
  if (source->in_place) g_host->ReleaseStream(source->in_place);
  if (source->flags & kSrcAutoFree) {
    if (!ORFA_StreamFree(source->channel)) ORFA_MusicFree(source->channel);
  }
  Release(source);
}

// Builds the starting matrix (identity or downmix) and compiles it.
static bool StartMatrix(MixerStream *mixer, MixerSource *source) {
  size_t floats = size_t(mixer->channels) * source->S;
  float *dense = static_cast<float *>(AllocZeroed(floats * sizeof(float)));
  if (!dense) return false;
  StartingMatrix(dense, mixer->channels, source->S, (source->flags & kSrcDownmix) != 0);
  CompileSourceMatrix(source, dense);
  Release(dense);
  return true;
}

// The attach proper, with a reference to the mixer held by the caller.
static BOOL AttachChannel(MixerStream *mixer, uint32_t handle, uint32_t channel, uint32_t flags,
                          uint64_t start, uint64_t length) {
  if (channel == handle) return Fail(ORFA_ERROR_HANDLE, 0);
  ORFA_CHANNELINFO info;
  if (!ORFA_ChannelGetInfo(channel, &info)) return Fail(ORFA_ERROR_HANDLE, 0);
  if (!(info.flags & ORFA_STREAM_DECODE)) return Fail(ORFA_ERROR_DECODE, 0);
  // One reader per channel: a split source is read by its splits (attach one of them).
  if (FindSource(channel) || FindRegisteredSplitSource(channel)) return Fail(ORFA_ERROR_ALREADY, 0);

  const uint32_t S = info.chans;
  const uint32_t M = mixer->channels;
  uint32_t f = flags & kSrcAttachMask;
  if (f & kSrcDownmix) {
    if (S > M && M <= 2) f |= kSrcMatrix;
    else f &= ~kSrcDownmix;
  }
  const bool matrix = (f & kSrcMatrix) != 0;
  if (matrix && S > 32) return Fail(ORFA_ERROR_FORMAT, 0);

  MixerSource *source =
      static_cast<MixerSource *>(AllocZeroed(SourceAllocationSize(S, M, matrix)));
  if (!source) return Fail(ORFA_ERROR_MEM, 0);
  source->mixer = mixer;
  source->channel = channel;
  source->S = S;
  source->sample_flags = info.flags;
  source->frame_bytes = S * SampleSizeOf(info.flags);
  source->flags = f;
  source->native_rate = info.rate;
  source->step = 0x20000;
  LayOutSourceArrays(source, M, matrix);
  const KernelPair kernels = SelectKernels(S, M, matrix, ChosenKernelSet());
  source->resample_kernel = kernels.resample;
  source->direct_kernel = kernels.direct;
  source->table_arrangement = kernels.table;

  if (!UpdateSourceFilter(source)) {
    Release(source);
    return Fail(ORFA_ERROR_MEM, 0);
  }
  if (info.ctype == ORFA_CTYPE_MIXER || info.ctype == ORFA_CTYPE_SPLIT) source->state |= kStateOwnStream;

  int error = 0;
  if (matrix) {
    if (!StartMatrix(mixer, source)) error = ORFA_ERROR_MEM;
    source->flags &= ~kSrcSpeakerBits;  // a matrix source has no speakers
  } else {
    if (S == 1) source->two_output = M > 1 ? 1 : 0;
    if (S <= 2 && (f & kSrcSpeakerPair) && !AssignSpeakers(source, mixer, f))
      error = ORFA_ERROR_SPEAKER;
  }
  if (!error && (f & kSrcBuffer)) error = CreateSourceBuffer(&source->tap, source);
  // Float samples need no conversion: where the host lends them, the kernels read them
  // where they lie, resampled or not.
  if (!error && info.ctype == ORFA_CTYPE_STREAM_MEMORY && (info.flags & ORFA_SAMPLE_FLOAT) &&
      g_host->RetainStream && g_host->ReleaseStream && g_host->BorrowStreamData &&
      g_host->ReturnStreamData) {
    source->in_place = g_host->RetainStream(channel);
    if (!source->in_place) error = ORFA_ERROR_MEM;  // the stream's kind was known
  }
  if (error) {
    source->flags &= ~kSrcAutoFree;  // a failed attach leaves the channel alone
    DisposeSource(source);
    return Fail(error, 0);
  }

  source->envelope[kEnvFreq].start_value = 1.0f;
  source->envelope[kEnvVol].start_value = 1.0f;
  source->free_sync = ORFA_ChannelSetSync(channel, ORFA_SYNC_FREE, 0, FreeSyncProc, source);
  if (source->free_sync)
    source->attrib_sync = ORFA_ChannelSetSync(channel, ORFA_SYNC_MIXTIME | ORFA_SYNC_ATTRIB, 0,
                                              AttribSyncProc, source);
  if (!source->attrib_sync) {
    // Without its free sync the source would outlive its channel.
    const int refused = ORFA_ErrorGetCode();
    source->flags &= ~kSrcAutoFree;
    DisposeSource(source);
    return Fail(refused, 0);
  }
  const uint64_t frame = uint64_t(mixer->sample_size) * M;
  source->delay = start / frame;
  source->remaining = length / frame + (length % frame ? 1 : 0);

  // The marks for the history at the mixer's block length, while the record is ours alone.
  const uint32_t block_frames = __atomic_load_n(&mixer->marks_block_frames, __ATOMIC_RELAXED);
  if (mixer->history_length && block_frames &&
      !ReservePositionMarks(source, MarksToCover(mixer, block_frames))) {
    source->flags &= ~kSrcAutoFree;
    DisposeSource(source);
    return Fail(ORFA_ERROR_MEM, 0);
  }
  if (!LockMixer(mixer)) {
    // Freed meanwhile on another thread.
    source->flags &= ~kSrcAutoFree;
    DisposeSource(source);
    return Fail(ORFA_ERROR_HANDLE, 0);
  }
  // A concurrent attach of the same channel may have linked first: check again
  // under the lock that guards the links.
  LockRegistry();
  const bool taken = FindSource(channel) || FindRegisteredSplitSource(channel);
  const bool loop = !taken && ChannelReads(channel, handle);
  if (!taken && !loop) {
    LinkSourceSerial(source);
    MixerSource *last = mixer->sources;
    while (last && last->next) last = last->next;
    source->previous = last;
    if (last) last->next = source;
    else mixer->sources = source;
  }
  UnlockRegistry();
  if (taken || loop) {
    UnlockMixer(mixer);
    source->flags &= ~kSrcAutoFree;  // the channel stays the caller's
    DisposeSource(source);
    return Fail(taken ? ORFA_ERROR_ALREADY : ORFA_ERROR_HANDLE, 0);
  }
  if (f & kSrcLimit) SetLimitingSource(source);
  // The attribute sync finds the source only from here on: a filter length set since the
  // first look is taken now.
  UpdateSourceFilter(source);
  RecordPositionMark(source, 0);
  UnlockMixer(mixer);
  // Outside the lock: the refill runs the cycle, whose callbacks may free the mixer, and
  // ORFA's record of the lock may go with it. The caller's reference keeps ours.
  PromptUpdate(mixer);
  return Succeed(1);
}

extern "C" PENDREL_API BOOL ORFA_Mixer_StreamAddChannelEx(uint32_t handle, uint32_t channel,
                                                          uint32_t flags, uint64_t start,
                                                          uint64_t length) {
  MixerStream *mixer = FindMixer(handle);
  if (!mixer) return Fail(ORFA_ERROR_HANDLE, 0);
  BOOL attached = AttachChannel(mixer, handle, channel, flags, start, length);
  ReleaseMixer(mixer);
  return attached;
}

extern "C" PENDREL_API BOOL ORFA_Mixer_StreamAddChannel(uint32_t handle, uint32_t channel,
                                                        uint32_t flags) {
  return ORFA_Mixer_StreamAddChannelEx(handle, channel, flags, 0, 0);
}

int AssignSpeakers(MixerSource *source, MixerStream *mixer, uint32_t flags) {
  const uint32_t M = mixer->channels;
  uint32_t pair = (flags & kSrcSpeakerPair) >> 24;
  if (2 * pair > M) return 0;
  if ((flags & (kSrcSpeakerFirst | kSrcSpeakerSecond)) && source->S != 1) return 0;
  ORFA_INFO info;
  // Without device information the pairs are taken in the mixer's own order.
  if (ORFA_GetInfo(&info) && !(info.init_flags & ORFA_DEVICE_NATIVE_ORDER) && M >= 5 && M <= 8 &&
      (pair == 2 || pair == 3)) {
    pair = pair == 2 ? 3 : 2;
    if (2 * pair > M) return 0;
  }
  source->output_offset = 2 * pair - 2;
  source->two_output = 0;
  if (source->S == 1) {
    if (flags & kSrcSpeakerSecond) source->output_offset = 2 * pair - 1;
    else if (!(flags & kSrcSpeakerFirst)) source->two_output = 1;
  }
  return 1;
}

void SetSourceFlags(MixerSource *source, uint32_t flags) {
  LockRegistry();
  source->flags = flags;
  UnlockRegistry();
}

void SetLimitingSource(MixerSource *source) {
  MixerStream *mixer = source->mixer;
  if (mixer->sources != source) {
    LockRegistry();
    if (source->previous) source->previous->next = source->next;
    if (source->next) source->next->previous = source->previous;
    source->previous = nullptr;
    source->next = mixer->sources;
    if (mixer->sources) mixer->sources->previous = source;
    mixer->sources = source;
    UnlockRegistry();
  }
  LockRegistry();
  for (MixerSource *s = mixer->sources; s; s = s->next)
    SetSourceFlags(s, s == source ? s->flags | kSrcLimit : s->flags & ~kSrcLimit);
  UnlockRegistry();
}

// Called after the ChannelLock is let go, with a reference to the mixer.
void PromptUpdate(MixerStream *mixer) {
  if ((__atomic_load_n(&mixer->flags, __ATOMIC_RELAXED) & kMixPrompt) && ORFA_ChannelIsActive(mixer->handle) == ORFA_ACTIVE_STALLED)
    ORFA_ChannelUpdate(mixer->handle, 0);
}

extern "C" PENDREL_API uint32_t ORFA_Mixer_ChannelFlags(uint32_t channel, uint32_t flags,
                                                        uint32_t mask) {
  uint32_t m = mask & kSrcChangeMask;
  if (m == 0) {
    // A read needs no mixer lock; the registry lock keeps the record from being
    // released under it (a detach unlinks under that lock first).
    LockRegistry();
    MixerSource *source = FindSource(channel);
    uint32_t current = source ? source->flags : 0;
    UnlockRegistry();
    if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL32);
    return Succeed(current);
  }
  if (m & kSrcSpeakerBits) m |= kSrcSpeakerBits;
  const uint32_t v = m & flags;
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, ORFA_FAIL32);
  MixerStream *mixer = hold.mixer;
  if ((v & kSrcBuffer) && !source->tap.data) {
    if (int error = CreateSourceBuffer(&source->tap, source)) {
      UnlockSource(&hold);
      return Fail(error, ORFA_FAIL32);
    }
  }
  if ((m & kSrcBuffer) && !(v & kSrcBuffer) && source->tap.data) FreeSourceBuffer(&source->tap);
  if (m & kSrcSpeakerPair) {
    int32_t two_output = source->two_output;
    if (v & kSrcSpeakerPair) {
      if (source->matrix || source->S > 2 || !AssignSpeakers(source, mixer, v)) {
        UnlockSource(&hold);
        return Fail(ORFA_ERROR_SPEAKER, ORFA_FAIL32);
      }
    } else {
      source->output_offset = 0;
      source->two_output = 0;
    }
    // A mono source that gained or lost its second output needs new gains now,
    // not at the next attribute change.
    if (source->two_output != two_output) source->cached_pan = kPanMarker;
  }
  SetSourceFlags(source, (source->flags & ~m) | v);
  if (v & kSrcLimit) SetLimitingSource(source);
  const bool resumed = (m & kSrcPause) && !(v & kSrcPause);
  uint32_t result = source->flags;
  UnlockMixer(mixer);
  if (resumed) PromptUpdate(mixer);  // outside the lock, as after an attach: the reference stays
  ReleaseMixer(mixer);
  return Succeed(result);
}

extern "C" PENDREL_API BOOL ORFA_Mixer_ChannelRemove(uint32_t channel) {
  SourceHold hold = LockSource(channel);
  MixerSource *source = hold.source;
  if (!source) return Fail(ORFA_ERROR_HANDLE, 0);
  if (source->state & kStateMixing) {
    // Inside this source's portion of a block: the cycle detaches it when done.
    source->state |= kStateRemove;
    UnlockSource(&hold);
  } else {
    DetachSource(source, &hold);
  }
  return Succeed(1);
}

// The frames read ahead and not mixed go back to a channel that can be repositioned, so
// that it carries on from the first frame not mixed, in another mixer or on its own. The
// add-on's own streams stay where they are: a mixer cannot be repositioned, and a split's
// source serves the other splits too. The channel is still attached meanwhile, so no
// other mixer reads it before it has moved.
static void GiveBackHeldFrames(MixerSource *source) {
  if (source->held == 0 || (source->state & kStateOwnStream) || (source->flags & kSrcAutoFree))
    return;
  const int error = ORFA_ErrorGetCode();  // a channel that cannot move leaves no error behind
  ORFA_ChannelSetPosition(source->channel, ConsumedPosition(source), ORFA_POS_BYTE);
  SetError(error);
}

MixerSource *DetachSource(MixerSource *source, SourceHold *release) {
  MixerStream *mixer = source->mixer;
  GiveBackHeldFrames(source);
  LockRegistry();
  MixerSource *next = source->next;
  if (next) next->previous = source->previous;
  if (source->previous) source->previous->next = next;
  else mixer->sources = next;
  UnlockRegistry();
  if (release) UnlockMixer(release->mixer);
  DisposeSource(source);
  if (release) {
    ReleaseMixer(release->mixer);
    release->source = nullptr;
  }
  return next;
}

void FreeSyncProc(uint32_t, uint32_t channel, uint32_t, void *) { ORFA_Mixer_ChannelRemove(channel); }
