/*
 * pendrel.h - Pendrel, the mixer and splitter add-on for ORFA 2.4.
 *
 * Load libpendrel beside liborfa and two kinds of stream appear:
 *  - mixer streams: any number of decoding source channels, each converted to
 *    float, resampled with a windowed-sinc filter, given volume, pan, speaker
 *    placement or a channel matrix, envelopes, delays and length limits, and
 *    summed into one output;
 *  - split streams: several streams playing one decoding source at their own
 *    pace from a shared ring buffer.
 *
 * Every function follows ORFA's conventions: it sets the calling thread's
 * ORFA error code (ORFA_ErrorGetCode) before it returns, 0 on success; on
 * failure it returns 0 (handle or BOOL), -1 (32-bit count or flags) or all
 * ones (64-bit position or length).
 *
 * Threads: every function may be called on any thread while ORFA plays the
 * streams on its own or another thread pulls them; calls on a mixer's sources
 * wait until the block in progress is done. Any mixer, split stream or split
 * source channel may be freed (ORFA_StreamFree) while other threads use it:
 * calls under way finish first, later calls fail with error 5.
 * Callbacks: syncs and stream procedures that run inside a mix cycle may call
 * these functions again on the same thread; removing the source being mixed is
 * then carried out when its part of the block is done, and a mixer freed from
 * inside its own cycle is released when the cycle returns. Not supported:
 * freeing a mixer from a callback run inside ORFA_Mixer_ChannelSetPosition of
 * one of its own sources. A callback must not wait for another thread that is
 * calling these functions on the same mixer. See docs/threads.md.
 * Out of memory: error 1, and the call leaves nothing half-made.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef PENDREL_H
#define PENDREL_H

#include "orfa.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && defined(PENDREL_BUILDING)
#define PENDREL_API __attribute__((visibility("default")))
#else
#define PENDREL_API
#endif

#define ORFA_MIXER_VERSION 0x02040702u  /* 2.4.7.2 */

/* Error code of the add-on (besides ORFA's). */
#define ORFA_ERROR_SPEAKER        42   /* speaker assignment impossible */
#define ORFA_ERROR_ADDON_UNUSABLE 43   /* ORFA is not version 2.4 or gave no function table */

/* Channel types reported by ORFA_ChannelGetInfo. */
#define ORFA_CTYPE_MIXER 0x10800
#define ORFA_CTYPE_SPLIT 0x10801

/* Configuration options, set and read with ORFA_SetConfig / ORFA_GetConfig. Each of
   the first three is read when the thing it sizes is made. */
#define CONFIG_MIX_BUFFER           0x10601  /* data tap length, times ORFA's buffer; 1-5, default 2;
                                                a tap longer than 1 GiB is cut to 1 GiB */
#define CONFIG_MIX_POSITION_HISTORY 0x10602  /* ms of position history; default 2000; any
                                                value is held */
#define CONFIG_SPLIT_BUFFER         0x10610  /* ms of source data in a split ring; default 2000 */
/* Precise-rate mode: 0 off (the default), 1 on; any other value is refused with
   ORFA_ERROR_ILLPARAM. Off, a resampled source's step is a 17-bit fraction that is
   corrected towards the exact rate ratio once per chunk it mixes, so inside a chunk
   the time base drifts by up to chunk/131072 frames: the larger the blocks pulled, the
   larger the error (SINAD falls 6 dB per doubling of the pull, whatever the filter).
   On, the position and step carry 32 more fraction bits from output frame to output
   frame: the step is the exact ratio within 2^-49 source frames, and the filter keeps
   its quality at any block size. Positions, syncs, envelopes and rate changes count
   source frames consumed in either mode, and a source of L frames at a whole number of
   Hz gives ceil(L x mixer rate / source rate) frames in either. Unlike the other
   options it is read at every block: each source takes a change at its next portion of
   a block, keeping its read
   position (a source going back to off drops the extra fraction bits); it may be set
   from any thread at any time. Cost: none measurable (the kernels walk 64-bit positions
   in both modes; measured on/off 0.995 to 1.01 at 480-frame pulls, 64 taps, stereo),
   and nothing for sources at the mixer's rate. Output with the mode off is exactly as
   without the option. */
#define CONFIG_MIX_PRECISE_RATE     0x10620
#define CONFIG_MIX_KERNELS          0x10621  /* mixing kernel set for sources attached from now on:
                                                0 the widest this processor and OS run (default),
                                                1 SSE, 2 scalar, 3 AVX2+FMA; a set the processor
                                                lacks gives the widest narrower one; others refused.
                                                Equal-rate output is the same bits in every set
                                                (on builds that round floats to
                                                float, not x87's wider registers),
                                                volume ramps included; resampled output differs in rounding
                                                only: each set is within (2T + 8) x 2^-24 of
                                                |volume| x the sum of |tap x sample| (T = filter
                                                taps) of the exact sum. With AVX2+FMA and
                                                AVX-512 a source whose rate is not the mixer's
                                                also keeps up to 256 KB (T x 2 KB at most) of
                                                blended filter taps for steps whose positions
                                                come back to the same places (such as 44.1 <->
                                                48 kHz in the precise-rate mode), the same
                                                bits as without them; a stereo source at 64
                                                taps and more (AVX2+FMA; 128 with AVX-512)
                                                up to about 300 KB more, the same taps
                                                shifted for the second frame of each pair. */
/* Filter design of the resampling tables made from now on (at attach, and when a
   source's attribute 8 picks another length; a source keeps its table otherwise):
   0 the default, a Blackman-windowed sinc in 128 phases whose cutoff widens with the
   length, output exactly as without the option; 1 a Kaiser-windowed sinc in 1024
   phases whose passband ends at 0.9 of the lower of the two Nyquist frequencies and
   whose stopband starts at the lower Nyquist; any other value is refused with
   ORFA_ERROR_ILLPARAM. Measured with 1, stereo 44.1 <-> 48 kHz through a decoding
   mixer, precise-rate mode on, 480-frame pulls, in every kernel set: level 5 (128 taps)
   SINAD 125-132 dB at 1 and 10 kHz (default design: 105 dB at 10 kHz), aliases and
   images of 18-23 kHz tones at -101 dB or less (default: -79 dB); level 6 (256 taps)
   SINAD 132-141 dB, aliases and images -144 dB or less (default: -87 dB); flat within
   0.001 dB to 0.9 of the lower Nyquist. Shorter filters keep the band edges with a
   shallower stopband: at 64 taps about -50 dB at the edge, 1 kHz SINAD 93 dB (122 dB
   in the default design, whose band runs past the lower Nyquist). Tables are 8 times
   the size (up to 1 MB at 256 taps for the AVX2 and AVX-512 sets, 2 MB for the
   others) and take longer to make; tables are shared only between sources of one
   design. */
#define CONFIG_MIX_FILTER_DESIGN    0x10622

/* Mixer stream flags (ORFA_Mixer_StreamCreate), besides ORFA's stream flags
   (ORFA_SAMPLE_8BITS, ORFA_SAMPLE_FLOAT, ORFA_STREAM_DECODE, ORFA_STREAM_AUTOFREE). */
#define ORFA_MIXER_PROMPT_UPDATE    0x1000   /* refill a stalled playing mixer at once when a
                                                source is added or resumed */
#define ORFA_MIXER_POSITION_HISTORY 0x2000   /* keep CONFIG_MIX_POSITION_HISTORY ms of marks */
#define ORFA_MIXER_END_WHEN_IDLE    0x10000  /* end the stream when no source is active */
#define ORFA_MIXER_WHOLE_BLOCKS     0x20000  /* always deliver the whole length asked for */

/* Source flags (ORFA_Mixer_StreamAddChannel(Ex), ORFA_Mixer_ChannelFlags). */
#define ORFA_MIXER_SOURCE_BUFFER   0x2000      /* keep a data tap for ChannelGetData / GetLevel */
#define ORFA_MIXER_SOURCE_LIMIT    0x4000      /* processed first; bounds blocks while it stalls */
#define ORFA_MIXER_SOURCE_MATRIX   0x10000     /* mix through a channel matrix */
#define ORFA_MIXER_SOURCE_PAUSE    0x20000     /* neither read nor mixed */
#define ORFA_MIXER_SOURCE_AUTOFREE 0x40000     /* free the channel when it stops or is removed */
#define ORFA_MIXER_SOURCE_DOWNMIX  0x400000    /* start with a downmix matrix (M <= 2 < S) */
#define ORFA_MIXER_SOURCE_NORAMP   0x800000    /* no ramp-in from silence */
#define ORFA_MIXER_SPEAKER_MASK    0x0F000000  /* speaker pair 1-15: channels 2p-2 and 2p-1 */
#define ORFA_MIXER_SPEAKER_PAIR(p) ((uint32_t)(p) << 24)
#define ORFA_MIXER_SPEAKER_FIRST   0x10000000  /* mono source: first channel of the pair only */
#define ORFA_MIXER_SPEAKER_SECOND  0x20000000  /* mono source: second channel of the pair only */

/* Position mode flag for ORFA_Mixer_ChannelSetPosition: no ramp-in after the change. */
#define ORFA_MIXER_POS_NORAMP 0x800000

/* Envelope kinds and flag (ORFA_Mixer_ChannelSetEnvelope). */
#define ORFA_MIXER_ENV_FREQ 1        /* factor on the rate attribute */
#define ORFA_MIXER_ENV_VOL  2        /* factor on the volume attribute */
#define ORFA_MIXER_ENV_PAN  3        /* added to the pan attribute */
#define ORFA_MIXER_ENV_LOOP 0x10000  /* start again at 0 after the last node */

/* Sync types of the add-on's own and the flag it adds (ORFA_Mixer_ChannelSetSync). */
#define ORFA_MIXER_SYNC_STALL    6           /* data 0: the source stalled; 1: it resumed */
#define ORFA_MIXER_SYNC_ENV_END  0x10200     /* an envelope ended; data: its kind */
#define ORFA_MIXER_SYNC_ENV_NODE 0x10201     /* an envelope passed a node; data: index << 16 | kind */
#define ORFA_MIXER_SYNC_OFFSET   0x01000000  /* called in the mix cycle with the event's byte
                                                offset from the block start as 5th argument */

/* Split stream flags (ORFA_Split_StreamCreate) and position mode. */
#define ORFA_SPLIT_BUFFERED_ONLY 0x1000  /* never read the source; deliver what others read */
#define ORFA_SPLIT_POS_RESET     0x80    /* ORFA_ChannelSetPosition mode: reset a split;
                                            the position is the bytes of source data to replay */

/* An envelope node: 12 bytes, packed. position: bytes of mixer output from the
   envelope's start. */
#pragma pack(push, 1)
typedef struct EnvelopeNode {
    uint64_t position;
    float value;
} EnvelopeNode;
#pragma pack(pop)

/* ---- Library ------------------------------------------------------------ */

/* The add-on's version, 0x02040702. Never fails. */
PENDREL_API uint32_t ORFA_Mixer_GetVersion(void);

/* ---- Mixer streams ------------------------------------------------------ */

/* Creates a mixer stream of rate Hz and channels channels; flags: ORFA_SAMPLE_8BITS or
   ORFA_SAMPLE_FLOAT for the output format, ORFA_STREAM_DECODE for a decoding mixer, the
   ORFA_MIXER_* stream flags and ORFA's stream flags. Returns the stream handle; free it
   with ORFA_StreamFree, which detaches every source.
   Errors: 43 add-on unusable; ORFA's own when it refuses the stream. */
PENDREL_API uint32_t ORFA_Mixer_StreamCreate(uint32_t rate, uint32_t channels, uint32_t flags);

/* Attaches a decoding channel to a mixer. start: bytes of mixer output before the source
   begins; length: bytes of mixer output it contributes (0: no limit); both in the mixer's
   format. Errors: 5 not a mixer / the mixer itself / not a channel, 38 not a decoding
   channel, 14 already attached, 6 matrix with more than 32 channels, 1 out of memory
   (the data tap's and the source's syncs included), 42 impossible speaker pair, -1 the
   data tap could not be made otherwise; ORFA's own when it refuses the source's syncs. */
PENDREL_API BOOL ORFA_Mixer_StreamAddChannelEx(uint32_t handle, uint32_t channel, uint32_t flags,
                                               uint64_t start, uint64_t length);
/* ORFA_Mixer_StreamAddChannelEx(handle, channel, flags, 0, 0). */
PENDREL_API BOOL ORFA_Mixer_StreamAddChannel(uint32_t handle, uint32_t channel, uint32_t flags);

/* Changes the source flags selected by mask to their values in flags and returns the
   flags afterwards; mask 0 only reads them. Errors: 5 not a source, -1 the data tap
   could not be made, 42 speaker pair refused. Returns -1 on failure. */
PENDREL_API uint32_t ORFA_Mixer_ChannelFlags(uint32_t channel, uint32_t flags, uint32_t mask);

/* Detaches a source (freeing its channel with ORFA_MIXER_SOURCE_AUTOFREE). From a
   callback inside the mix cycle the source being mixed leaves when its part is done.
   The mixer reads a little ahead of what it has mixed (its filter's look-ahead: 5
   frames at 8 taps, up to 129 at 256); every detach (this call, the mixer's free, the
   end of a source with a length) gives those frames back by setting the channel's
   position to the first frame not mixed, where ORFA can set it: memory and file streams,
   and add-on streams that allow it. A stream made with ORFA_StreamCreate (a stream
   procedure), a mixer and a split stream cannot be set back: their read-ahead frames are
   lost, and such a channel attached again plays on from where the mixer stopped
   reading. Errors: 5 not a source. */
PENDREL_API BOOL ORFA_Mixer_ChannelRemove(uint32_t channel);

/* The mixer a channel is attached to. Errors: 5 attached to none. */
PENDREL_API uint32_t ORFA_Mixer_ChannelGetMixer(uint32_t channel);

/* The source's position in an ORFA mode: what is heard now (playing mixer) or what the
   mixer has consumed (decoding mixer); for a looping source a frame inside the loop,
   also when the filter's look-ahead has passed the loop point. Errors: 5; ORFA's when
   the mode cannot be had. */
PENDREL_API uint64_t ORFA_Mixer_ChannelGetPosition(uint32_t channel, uint32_t mode);
/* The source's position delay bytes of mixer output before everything produced so far.
   Errors: 5; 37 no position history or none reaching back; 20 delay before the start. */
PENDREL_API uint64_t ORFA_Mixer_ChannelGetPositionEx(uint32_t channel, uint32_t mode,
                                                     uint32_t delay);
/* Sets the source channel's position through ORFA and restarts its resampling; with
   ORFA_MIXER_POS_NORAMP in mode, without a ramp-in. Errors: 5; ORFA's. */
PENDREL_API BOOL ORFA_Mixer_ChannelSetPosition(uint32_t channel, uint64_t position, uint32_t mode);

/* Sample data of a source's data tap (ORFA_MIXER_SOURCE_BUFFER), in any request form
   ORFA_ChannelGetData accepts; length 0 asks how much can be had. Errors: 5, 37 no tap. */
PENDREL_API uint32_t ORFA_Mixer_ChannelGetData(uint32_t channel, void *buffer, uint32_t length);
/* Peak level of a source's data tap, as ORFA_ChannelGetLevel. Errors: 5, 37 no tap,
   24 mixer not playing. */
PENDREL_API uint32_t ORFA_Mixer_ChannelGetLevel(uint32_t channel);

/* The channel matrix of a matrix source: M rows (mixer channels) by S columns (source
   channels) of floats, row after row. Errors: 5 not a source, 37 no matrix,
   20 null matrix pointer. */
PENDREL_API BOOL ORFA_Mixer_ChannelSetMatrix(uint32_t channel, const float *matrix);
PENDREL_API BOOL ORFA_Mixer_ChannelGetMatrix(uint32_t channel, float *matrix);

/* Sets (nodes and count) or removes (null or 0) an envelope; type: ORFA_MIXER_ENV_FREQ,
   _VOL or _PAN, optionally with ORFA_MIXER_ENV_LOOP. Between nodes the value moves in a
   straight line; where two nodes share a position, or a loop starts again at a value
   other than its last, it jumps at that frame, without a ramp (the 5 ms ramp is only
   for setting or moving an envelope and attribute changes). A frequency glide changes
   the rate in pieces of 20 ms (100 frames up to 5049 Hz), each at the glide's value in
   its middle, so that the source frames played are the glide's integral; past a node
   the rate is the envelope's value there. Errors: 5, 19 illegal type, 1 out of memory
   (the envelope is then absent). */
PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelope(uint32_t channel, uint32_t type,
                                               const EnvelopeNode *nodes, uint32_t count);
/* Moves an envelope to position bytes of mixer output. Errors: 5, 19, 37 never set. */
PENDREL_API BOOL ORFA_Mixer_ChannelSetEnvelopePos(uint32_t channel, uint32_t type,
                                                  uint64_t position);
/* An envelope's position in mixer frames, and its value through value (may be null).
   Errors: 5, 19, 37 never set. */
PENDREL_API uint64_t ORFA_Mixer_ChannelGetEnvelopePos(uint32_t channel, uint32_t type,
                                                      float *value);

/* Sets a sync on a source that fires in the mixer's time (ORFA's types, plus the
   ORFA_MIXER_SYNC_* types and flag): each event where the data it was met in is mixed,
   once in every loop of a looping source. A one-time sync (ORFA_SYNC_ONETIME) fires
   once, heard or at mix time, and is then gone. Errors: 5, 37 type 8 or
   ORFA_SYNC_POSITION_ARG, 20 proc is null, 1 out of memory, 19 refused. */
PENDREL_API uint32_t ORFA_Mixer_ChannelSetSync(uint32_t channel, uint32_t type, uint64_t param,
                                               ORFA_SYNCPROC *proc, void *user);
/* Removes a sync of a source, with its events queued for playback: once it returns, the
   sync's callback is not called again, and a call under way on another thread has
   returned (except when it is called from inside a mix cycle or a sync callback, which
   that call may be waiting for). Errors: 5. */
PENDREL_API BOOL ORFA_Mixer_ChannelRemoveSync(uint32_t channel, uint32_t sync);

/* ---- Split streams ------------------------------------------------------ */

/* A split stream of a decoding channel. map: for each channel of the split, the source
   channel it carries, ended by a negative entry; null for the source's channels.
   Errors: 38 not a decoding channel, 20 map entry out of range, 1 out of memory,
   5 the channel is being freed. */
PENDREL_API uint32_t ORFA_Split_StreamCreate(uint32_t channel, uint32_t flags, const int32_t *map);
/* Count 0: how many split streams the source has; else writes up to count handles.
   Errors: 5 no split source. Returns -1 on failure. */
PENDREL_API int32_t ORFA_Split_StreamGetSplits(uint32_t channel, uint32_t *splits, uint32_t count);
/* The source channel of a split stream. Errors: 5. */
PENDREL_API uint32_t ORFA_Split_StreamGetSource(uint32_t handle);
/* Bytes in the ring: all the source's (source handle) or one split's unread. Errors: 5. */
PENDREL_API uint32_t ORFA_Split_StreamGetAvailable(uint32_t handle);
/* Drops the unread data of every split of a source, or of one split. Errors: 5. */
PENDREL_API BOOL ORFA_Split_StreamReset(uint32_t handle);
/* Leaves a split offset bytes of the newest source data to replay. Errors: 5. */
PENDREL_API BOOL ORFA_Split_StreamResetEx(uint32_t handle, uint32_t offset);

#ifdef __cplusplus
}
#endif

#endif /* PENDREL_H */
