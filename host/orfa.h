/*
 * orfa.h - the ORFA 2.4 host audio library interface (liborfa).
 *
 * This is the project's own implementation of the host: small, but every
 * behaviour the add-on relies on works as the add-on expects. Choices that
 * are this implementation's own are written down beside each declaration.
 *
 * Conventions
 *  - Handles are uint32_t, 0 is "none". Handles of channels and syncs are
 *    not reused until 2^32 of them have been made, and a live channel's never.
 *  - BOOL is a 32-bit int, 1 (TRUE) or 0 (FALSE).
 *  - Positions and lengths are uint64_t; all ones (ORFA_FAIL64) is failure.
 *  - Every function sets the calling thread's error code (ORFA_ErrorGetCode),
 *    0 on success.
 *  - No host lock is held while a callback runs, except a stream's
 *    ChannelLock around that stream's own StreamProc and StreamFunctions
 *    slots. Callbacks may call the host again on the same thread.
 *
 * Devices
 *  Device 0 is a silent device: nothing reaches a speaker. Device 1 plays
 *  through the system's sound server (PulseAudio, or a server that speaks its
 *  protocol; PULSE_SERVER chooses another one): its playing channels are
 *  summed, each with its volume attribute and its pan attribute as a balance
 *  (the far side turned down), mono to both sides, more channels even ones
 *  left and odd ones right, into one stereo float stream at the device's rate;
 *  a channel at another rate is resampled linearly. Its clock is the server's:
 *  a channel's data is heard when the server reports the frames it was mixed
 *  into as played. Both devices may be initialised at once. A device runs in
 *  real time (device 0: its update thread refills playback buffers every
 *  update period and consumes what the wall clock says was heard; device 1:
 *  its update thread does the same on the server's requests and clock) or,
 *  with ORFA_DEVICE_MANUAL_CLOCK, silent on a manual clock that only
 *  ORFA_Advance moves (device 1 included: no server is needed then). In a
 *  build without libpulse device 1 is a silent device too. Each thread has a
 *  current device; a thread that never called ORFA_SetDevice uses the device
 *  most recently initialised. Channels belong to the device current when they
 *  are made. On a silent device playing streams are consumed at their own
 *  sample rate whatever the device rate, and the rate, volume and pan
 *  attributes do not change playback.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef ORFA_H
#define ORFA_H

#include <stdint.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define ORFA_FAIL64 ((uint64_t)-1)  /* failed position or length */
#define ORFA_FAIL32 ((uint32_t)-1)  /* failed count or flags word */

#define ORFA_VERSION 0x02040000u    /* ORFA_GetVersion: 2.4.0.0 */

/* Error codes (ORFA_ErrorGetCode). */
#define ORFA_OK               0
#define ORFA_ERROR_MEM        1   /* out of memory */
#define ORFA_ERROR_FILEOPEN   2   /* the file could not be opened or read */
#define ORFA_ERROR_DRIVER     3   /* the device could not be opened (no sound server answered),
                                     or its sound server went away */
#define ORFA_ERROR_HANDLE     5   /* not a valid handle for the call */
#define ORFA_ERROR_FORMAT     6   /* sample format not supported */
#define ORFA_ERROR_POSITION   7   /* position not allowed */
#define ORFA_ERROR_INIT       8   /* the device is not initialised */
#define ORFA_ERROR_ALREADY   14   /* already initialised / in use */
#define ORFA_ERROR_ILLTYPE   19   /* illegal type */
#define ORFA_ERROR_ILLPARAM  20   /* illegal parameter */
#define ORFA_ERROR_DEVICE    23   /* no such device */
#define ORFA_ERROR_NOPLAY    24   /* not playing */
#define ORFA_ERROR_NOTAVAIL  37   /* not available */
#define ORFA_ERROR_DECODE    38   /* not allowed for / needs a decoding channel */
#define ORFA_ERROR_FILEFORM  41   /* unsupported file format */
#define ORFA_ERROR_ENDED     45   /* the channel has ended */
#define ORFA_ERROR_UNKNOWN   (-1) /* some other failure */

/* ORFA_Init flags. */
#define ORFA_DEVICE_NATIVE_ORDER 0x1000      /* speaker pairs follow the device's own order:
                                                add-ons need not swap the 2nd and 3rd pair */
#define ORFA_DEVICE_MANUAL_CLOCK 0x40000000  /* the clock moves only with ORFA_Advance */

/* Stream and sample flags. */
#define ORFA_SAMPLE_8BITS     0x1       /* 8-bit unsigned samples */
#define ORFA_SAMPLE_LOOP      0x4       /* loop at the end (memory and file streams) */
#define ORFA_SAMPLE_FLOAT     0x100     /* 32-bit float samples (else 16-bit) */
#define ORFA_STREAM_AUTOFREE  0x40000   /* a playing stream is freed when it ends or is stopped */
#define ORFA_STREAM_DECODE    0x200000  /* decoding: the application pulls the data; never played */
#define ORFA_STREAM_MEMORY_NOCOPY 0x800 /* ORFA_StreamCreateMemory: play the caller's samples
                                           where they are; they must outlive the stream */
/* 0x8, 0x10, 0x80 and 0x3F000000 are accepted and ignored. */

/* Channel types (ORFA_CHANNELINFO.ctype). Add-on streams report their own. */
#define ORFA_CTYPE_STREAM        0x10000  /* ORFA_StreamCreate, or an add-on stream */
#define ORFA_CTYPE_STREAM_MEMORY 0x10001  /* ORFA_StreamCreateMemory */
#define ORFA_CTYPE_STREAM_FILE   0x10002  /* ORFA_StreamCreateFile */

/* ORFA_ChannelIsActive results. */
#define ORFA_ACTIVE_STOPPED 0  /* stopped, or ended */
#define ORFA_ACTIVE_PLAYING 1  /* playing; a decoding channel until it has ended */
#define ORFA_ACTIVE_STALLED 2  /* playing, but its buffer ran dry */
#define ORFA_ACTIVE_PAUSED  3

/* Attributes. */
#define ORFA_ATTRIB_FREQ    1  /* sample rate in Hz; default the stream's rate */
#define ORFA_ATTRIB_VOL     2  /* volume; default 1 */
#define ORFA_ATTRIB_PAN     3  /* pan, -1 left to +1 right; default 0 */
#define ORFA_ATTRIB_QUALITY 8  /* resampling quality level; default 1 */
/* Attribute values are stored as given (any float); there is no range check. */

/* Position modes. The host knows bytes and frames; any other mode or flag is
   handed unchanged to an add-on stream's slots (and refused with
   ORFA_ERROR_NOTAVAIL by other streams). */
#define ORFA_POS_BYTE     0
#define ORFA_POS_FRAME    1            /* sample frames (one sample per channel) */
#define ORFA_POS_DECODETO 0x20000000   /* flag: skip forward to the position by decoding */

/* ORFA_ChannelGetData length flags. */
#define ORFA_DATA_FLOAT   0x40000000   /* deliver float samples; the length counts float bytes */

/* Sync types and flags. */
#define ORFA_SYNC_POS        0           /* param: byte position */
#define ORFA_SYNC_END        2           /* the channel ends (each time it loops, too) */
#define ORFA_SYNC_FREE       8           /* the channel is being freed */
#define ORFA_SYNC_ATTRIB     13          /* an attribute was set; data: the attribute number */
#define ORFA_SYNC_POSITION_ARG 0x10000000 /* the callback gets the event's byte position as a 5th argument */
#define ORFA_SYNC_MIXTIME    0x40000000  /* fire when the data is produced, not when heard */
#define ORFA_SYNC_ONETIME    0x80000000  /* remove the sync after it has fired */

/* Configuration options. */
#define ORFA_CONFIG_BUFFER        0      /* playback buffer length in ms; default 500 */
#define ORFA_CONFIG_UPDATEPERIOD  1      /* update period in ms; default 100 */
#define ORFA_CONFIG_CURVE_VOL     7      /* volume curve: 0 linear (default), else logarithmic */
#define ORFA_CONFIG_CURVE_PAN     8      /* pan curve: 0 linear (default), else logarithmic */
#define ORFA_CONFIG_DEV_BUFFER    27     /* real output: the whole latency asked of the sound
                                            server, in ms, read by ORFA_Init; default 40,
                                            1 to 2000 (else error 20). The device refills
                                            every 7/20 of it, whatever options 0 and 1 */
#define ORFA_CONFIG_HOSTFUNCTIONS 0x8000 /* pointer option: the ORFA_HOSTFUNCTIONS table */

/* Configuration handler flags. */
#define ORFA_CONFIG_HANDLER_SET 0x1  /* a set: the new value is read from the pointer */
#define ORFA_CONFIG_HANDLER_PTR 0x2  /* a pointer option (ORFA_GetConfigPtr) */

/* StreamProc result flag. */
#define ORFA_STREAMPROC_END 0x80000000u

/* ORFA_GetInfo: the device's information. */
typedef struct ORFA_INFO {
    uint32_t rate;          /* the device's output rate */
    uint32_t speakers;      /* 2 */
    uint32_t buffer_ms;     /* ORFA_CONFIG_BUFFER */
    uint32_t update_ms;     /* ORFA_CONFIG_UPDATEPERIOD */
    uint32_t device;        /* the device number */
    uint32_t latency_ms;    /* real output: time from the mix to the listener as the
                               server reports it; 0 on a silent device */
    uint32_t device_buffer_ms; /* real output: the server's buffer granted to the device */
    uint32_t underruns;     /* real output: times the server ran out of data to play */
    uint32_t lost;          /* real output: 1 once the sound server went away */
    uint32_t device_period_us; /* real output: the device's refill period (7/20 of
                                  its buffer), in microseconds */
    uint32_t reserved[1];
    uint32_t init_flags;    /* byte offset 44: the flags given to ORFA_Init */
    uint32_t reserved2[4];
} ORFA_INFO;

/* ORFA_GetDeviceInfo: one output. */
typedef struct ORFA_DEVICEINFO {
    const char *name;    /* what to show: "No sound", or the sound server's description of
                            the output */
    const char *driver;  /* the server's own name of the output ("" for device 0, and for
                            device 1 when no server answers) */
    uint32_t flags;      /* ORFA_DEVICE_ENABLED, ORFA_DEVICE_DEFAULT, ORFA_DEVICE_INIT */
} ORFA_DEVICEINFO;

#define ORFA_DEVICE_ENABLED 0x1  /* the device can be initialised */
#define ORFA_DEVICE_DEFAULT 0x2  /* the server's default output (device 1) */
#define ORFA_DEVICE_INIT    0x4  /* initialised now */

/* ORFA_ChannelGetInfo: eight 32-bit words. */
typedef struct ORFA_CHANNELINFO {
    uint32_t rate;      /* the stream's sample rate */
    uint32_t chans;     /* channels per frame */
    uint32_t flags;     /* the stream's flags as kept */
    uint32_t ctype;     /* channel type */
    uint32_t origres;   /* bits per sample: 8, 16 or 32 */
    uint32_t device;    /* the device the channel belongs to */
    uint32_t handle;    /* the channel itself */
    uint32_t reserved;
} ORFA_CHANNELINFO;

typedef uint32_t ORFA_STREAMPROC(uint32_t handle, void *buffer, uint32_t length, void *user);
typedef void ORFA_SYNCPROC(uint32_t sync, uint32_t channel, uint32_t data, void *user);
/* The form a sync with ORFA_SYNC_POSITION_ARG is called with. */
typedef void ORFA_SYNCPROC_EX(uint32_t sync, uint32_t channel, uint32_t data, void *user,
                              uint64_t position);
typedef BOOL ORFA_CONFIGPROC(uint32_t option, uint32_t flags, void *value);

/* ---- Add-on interface ------------------------------------------------- */

/* Callbacks of an add-on stream (made with HostFunctions.CreateStream). Every
   slot runs with the stream's ChannelLock held; null slots are skipped. */
typedef struct ORFA_STREAMFUNCTIONS {
    uint32_t kind;  /* the add-on's kind of stream (2 mixer, 3 split); not interpreted */
    void (*Free)(void *user);                                          /* 1: on ORFA_StreamFree,
                                                                          after the free syncs */
    uint64_t (*GetLength)(void *user, uint32_t mode);                  /* 2: ORFA_ChannelGetLength */
    void *reserved3;
    void *reserved4;
    void (*GetInfo)(void *user, ORFA_CHANNELINFO *info);               /* 5: after the host filled it */
    BOOL (*CanSetPosition)(void *user, uint64_t position, uint32_t mode); /* 6 */
    uint64_t (*SetPosition)(void *user, uint64_t position, uint32_t mode); /* 7: only after 6 said TRUE;
                                                                          returns the new position */
    uint64_t (*GetPosition)(void *user, uint64_t position, uint32_t mode); /* 8: given the stream's own
                                                                          byte position */
    uint32_t (*SetSync)(void *user, uint32_t type, uint64_t param, ORFA_SYNCPROC *proc,
                        void *procuser);                               /* 9: all types but 8 and 13 */
    void (*RemoveSync)(void *user, uint32_t sync);                     /* 10 */
    void *reserved11;
    uint32_t (*SetFlags)(void *user, uint32_t flags);                  /* 12: returns the flags kept */
    void *reserved13;
} ORFA_STREAMFUNCTIONS;

/* ORFA_GetConfigPtr(ORFA_CONFIG_HOSTFUNCTIONS): the host's internal table.
   Slot n lies n pointers from the start. */
typedef struct ORFA_HOSTFUNCTIONS {
    void (*SetError)(int code);                                        /* 0 */
    BOOL (*RegisterConfigHandler)(ORFA_CONFIGPROC *proc, BOOL remove); /* 1: 0 adds, 1 removes */
    uint32_t (*CreateStream)(uint32_t rate, uint32_t chans, uint32_t flags, ORFA_STREAMPROC *proc,
                             void *user, const ORFA_STREAMFUNCTIONS *funcs); /* 2 */
    void *reserved3;
    void *reserved4;
    /* 5: the stream's ChannelLock (recursive); the next mutex is its PositionLock. */
    pthread_mutex_t *(*GetChannelLock)(uint32_t handle);
    /* 6: a sync that only TriggerSync fires. */
    uint32_t (*NewSync)(uint32_t handle, uint32_t type, ORFA_SYNCPROC *proc, void *user);
    /* 7: runs the sync: a mix-time type at once, otherwise when the stream's playback
       reaches the byte position (decoding stream: when its data has been taken past it).
       0 on failure. */
    BOOL (*TriggerSync)(uint32_t handle, uint32_t sync, uint64_t position, uint32_t data);
    /* 8: which 0: bytes taken from the stream (inside its StreamProc: the block's first
       byte); 1: bytes heard (decoding stream: taken). */
    uint64_t (*GetStreamPosition)(uint32_t handle, uint32_t which);
    /* 9: a byte position of the channel in another mode; ORFA_FAIL64 on failure. */
    uint64_t (*TranslatePosition)(uint32_t handle, uint64_t position, uint32_t mode);
    /* 10 (this host's own): a reference to a decoding memory stream for
       BorrowStreamData, which keeps the stream's record (not the stream: ORFA_StreamFree
       frees it as ever, and borrows then fail) until ReleaseStream; null with error 37
       for a stream that is not a decoding memory stream, 5 for no handle, 1 when
       memory is out. */
    void *(*RetainStream)(uint32_t handle);
    /* 11 (this host's own): gives back a reference of RetainStream; null is ignored. */
    void (*ReleaseStream)(void *stream);
    /* 12 (this host's own): reads a decoding memory stream in place. Takes up to length
       bytes (whole frames) from the stream's position as ORFA_ChannelGetData does, but
       only as far as the end of its data (a looping stream wraps, and the next call
       reads on from its start), and copies nothing: *data is where they lie, in the
       caller's own memory for ORFA_STREAM_MEMORY_NOCOPY. A borrow that takes bytes holds
       the stream's ChannelLock until ReturnStreamData gives it back, as a read in
       progress does; ORFA_StreamFree waits for it before it fires its free syncs, so the
       bytes stay where they are while they are used, and a thread gives back its
       borrows before it frees the stream. The call runs no callback and meets no sync:
       a stream with position or end syncs, or triggered events waiting, is not read.
       0 for a length of less than a frame (nothing borrowed); ORFA_FAIL32, nothing
       taken or borrowed, for those syncs and events (error 37), a stream that has ended
       (45), one being freed (5), a length of 2^31 or more (20). ORFA_ChannelGetData
       reads all of these as it always does. Any thread. */
    uint32_t (*BorrowStreamData)(void *stream, uint32_t length, const void **data);
    /* 13 (this host's own): gives back one borrow of BorrowStreamData that took bytes. */
    void (*ReturnStreamData)(void *stream);
    void *reserved14[11];
    /* 25: floats to 8-bit (size 1) or 16-bit (size 2) samples, clipping; rounded
       half away from zero; NaN is silence. Size 4 copies. */
    void (*ConvertFloat)(const float *in, void *out, uint32_t samples, uint32_t size);
    /* 26: 8 or 16-bit samples to floats; in may equal out. */
    void (*ConvertToFloat)(const void *in, float *out, uint32_t samples, uint32_t size);
} ORFA_HOSTFUNCTIONS;

/* ---- Library ------------------------------------------------------------ */

uint32_t ORFA_GetVersion(void);
int ORFA_ErrorGetCode(void);

/* device: 0, 1, a further output of the sound server (2 to n, as ORFA_GetDeviceInfo
   lists them, at most 31), or -1 for device 0. Error 23 for another device, 14 when
   it is initialised already. Device 1 plays to the server's default output (and
   follows it when it changes), device n to the n-th output listed. In real time
   these connect to the sound server (waiting up to 5 seconds) and ask it for a
   latency of ORFA_CONFIG_DEV_BUFFER; without a server that answers they fail with
   error 3 (ORFA_ERROR_DRIVER) and print nothing (devices 2 to n do not exist then,
   error 23, on the manual clock too). The played position is the server's,
   interpolated from its timing answers, one each device period; it never steps
   back. A play, stop, pause or position change of a channel takes back what was
   sent ahead of the server's read position and mixes it again at once, so that it
   is heard within about a device period; other channels play on unchanged. When the server goes away later, every channel of the device is
   stopped as by ORFA_ChannelStop (auto-free streams are freed, no end sync
   fires), ORFA_INFO.lost becomes 1 and ORFA_ChannelPlay on its channels fails with
   error 3; ORFA_Free still closes the device. */
BOOL ORFA_Init(int device, uint32_t rate, uint32_t flags);
/* Frees every channel of the current device (free syncs fire) and closes it. */
BOOL ORFA_Free(void);
uint32_t ORFA_GetDevice(void);              /* ORFA_FAIL32 with error 8 when none */
/* Device 0 is "No sound"; devices 1 to n the sound server's outputs, the default
   one first (device 1, also when no server answers, then with an empty driver).
   Asks the server each call. The strings stay valid until the process ends.
   Error 23 for a device beyond n, 20 for a null info. */
BOOL ORFA_GetDeviceInfo(uint32_t device, ORFA_DEVICEINFO *info);
BOOL ORFA_SetDevice(uint32_t device);       /* the device must be initialised (else error 8;
                                               23 for devices 2 to n) */
BOOL ORFA_GetInfo(ORFA_INFO *info);
/* Manual clock of the current device: consumes that much of every playing stream,
   fires the non-mix-time syncs that fall due in position order, then refills. The
   time is taken in steps of at most one update period, each consumed and refilled
   as the update thread would, so a span longer than the buffer plays through. A
   stream whose buffer is empty is refilled before its step is consumed. Error 37
   on a real-time device. */
BOOL ORFA_Advance(uint32_t milliseconds);

/* Configuration handlers see every get and set first; one answering 1 handles it.
   Unknown options give error 20, and so does 0 for options 0 and 1. */
uint32_t ORFA_GetConfig(uint32_t option);
BOOL ORFA_SetConfig(uint32_t option, uint32_t value);
void *ORFA_GetConfigPtr(uint32_t option);   /* ORFA_CONFIG_HOSTFUNCTIONS at any time */

/* ---- Streams ------------------------------------------------------------ */

/* A stream whose data comes from proc. Not seekable (error 37); no length.
   Every stream: rate above 0 (else error 20), 1 to 1024 channels (else error 6), a
   device initialised (else error 8). Flag bits the host does not know are kept. */
uint32_t ORFA_StreamCreate(uint32_t rate, uint32_t chans, uint32_t flags, ORFA_STREAMPROC *proc,
                           void *user);
/* Raw interleaved PCM, copied: seekable, known length, ends (loops with ORFA_SAMPLE_LOOP).
   A partial frame at the end is dropped. With ORFA_STREAM_MEMORY_NOCOPY the samples are
   not copied but read where they are: the caller keeps them unchanged and allocated
   until the stream is freed (after ORFA_StreamFree returns, or its free sync ran). */
uint32_t ORFA_StreamCreateMemory(const void *samples, uint64_t bytes, uint32_t rate,
                                 uint32_t chans, uint32_t flags);
/* A sound file (WAV, FLAC, Ogg Vorbis and whatever else the file library reads),
   decoded as it is read (memory stays the same whatever its length), to 16-bit, or
   8-bit or float with those flags; it seeks, loops and ends as a memory stream. A
   stretch that cannot be decoded before the file's stated length (a damaged frame)
   is delivered as silence of its length, so that what follows keeps its time; a
   file that cannot be decoded from some frame to its stated length (cut short, or
   damaged to the end) ends there, and its length becomes what was read (see
   ORFA_StreamGetDecodeLoss). Error 2 for a missing or unreadable file (a folder too),
   41 for a format the file library does not read, 37 in a build without file
   support. */
uint32_t ORFA_StreamCreateFile(const char *path, uint32_t flags);
/* What a file stream could not decode so far: `skipped` frames in `stretches`
   damaged stretches were delivered as silence (each stretch counted once, however
   often it is read); `missing` frames, from the first that could not be decoded to
   the stated length, were never delivered. Any thread, at any time. Error 5 for a
   handle that is not a file stream, 20 for a null record. */
typedef struct {
  uint64_t skipped;
  uint32_t stretches;
  uint64_t missing;
} ORFA_DECODELOSS;
BOOL ORFA_StreamGetDecodeLoss(uint32_t handle, ORFA_DECODELOSS *loss);
BOOL ORFA_StreamFree(uint32_t handle);      /* may be called again from inside a free sync */
BOOL ORFA_MusicFree(uint32_t handle);       /* no music channels exist: error 5 */

/* ---- Channels ----------------------------------------------------------- */

/* Starts playing: the buffer length (ORFA_CONFIG_BUFFER) is read and the whole
   buffer filled at once. A paused channel resumes. restart, or a channel that has
   ended, begins again: memory and file streams from 0, other streams with an empty
   buffer. Error 38 for a decoding channel (as for Stop, Pause and Update). */
BOOL ORFA_ChannelPlay(uint32_t handle, BOOL restart);
/* Empties the buffer; a memory or file stream later resumes from what was heard.
   An auto-free stream is freed. */
BOOL ORFA_ChannelStop(uint32_t handle);
BOOL ORFA_ChannelPause(uint32_t handle);  /* error 24 when not playing, 14 when paused */
uint32_t ORFA_ChannelIsActive(uint32_t handle);
BOOL ORFA_ChannelGetInfo(uint32_t handle, ORFA_CHANNELINFO *info);
/* Changes the flag bits of mask to those of flags and returns the flags kept.
   ORFA_SAMPLE_LOOP and ORFA_STREAM_AUTOFREE can change on any stream; an add-on
   stream's SetFlags sees every bit but the format and decoding bits and decides. */
uint32_t ORFA_ChannelFlags(uint32_t handle, uint32_t flags, uint32_t mask);
BOOL ORFA_ChannelGetAttribute(uint32_t handle, uint32_t attrib, float *value);
BOOL ORFA_ChannelSetAttribute(uint32_t handle, uint32_t attrib, float value);
/* Decoding channel: takes up to length bytes (ORFA_DATA_FLOAT: float bytes) from
   the stream, in whole frames; ORFA_FAIL32 with error 45 once it has ended and
   nothing can be read. A channel has ended as soon as its last byte was taken.
   Every sync met in the data fires before the call returns. Played channel:
   copies what is buffered ahead of the heard position, not consuming it; length 0
   gives the bytes buffered. */
uint32_t ORFA_ChannelGetData(uint32_t handle, void *buffer, uint32_t length);
/* Peak levels 0-32768 of left (low half) and right (high half) over the next 20 ms:
   of the playback buffer for a playing channel (error 24 when not playing), of
   data taken from the stream for a decoding channel. Mono gives both halves the
   same; with more channels the even ones are left, the odd ones right. */
uint32_t ORFA_ChannelGetLevel(uint32_t handle);
/* Memory and file streams: bytes (rounded down to a frame) or frames, up to the
   length (else error 7); with ORFA_POS_DECODETO not backwards (error 7). Add-on
   streams: CanSetPosition, then SetPosition, any mode handed on. The playback
   buffer is emptied; pending heard-time syncs are dropped. */
BOOL ORFA_ChannelSetPosition(uint32_t handle, uint64_t position, uint32_t mode);
uint64_t ORFA_ChannelGetPosition(uint32_t handle, uint32_t mode);
uint64_t ORFA_ChannelGetLength(uint32_t handle, uint32_t mode);
uint64_t ORFA_ChannelSeconds2Bytes(uint32_t handle, double seconds);
double ORFA_ChannelBytes2Seconds(uint32_t handle, uint64_t bytes);
/* Refills the playback buffer now until it holds length milliseconds (0: the
   whole buffer); also on a channel that is not playing yet. */
BOOL ORFA_ChannelUpdate(uint32_t handle, uint32_t length);
uint32_t ORFA_ChannelGetDevice(uint32_t handle);
/* Types 0, 2, 8 and 13 (others: error 19). A position sync fires where a decoding
   channel's data passes param (the byte at param is delivered), on a played channel
   when that byte is produced (mix time) or heard (once the heard position moves on
   to it: a sync at a channel's start fires when its first frame plays, within a
   device period). An end sync fires when the last byte is produced or heard, and
   at each wrap of a looping stream. Free and
   attribute syncs fire at once, on the calling thread. */
uint32_t ORFA_ChannelSetSync(uint32_t handle, uint32_t type, uint64_t param, ORFA_SYNCPROC *proc,
                             void *user);
/* A sync that an add-on stream's SetSync made goes back to its RemoveSync; the
   host's own syncs (those of NewSync among them) are only dropped. */
BOOL ORFA_ChannelRemoveSync(uint32_t handle, uint32_t sync);

#ifdef __cplusplus
}
#endif

#endif /* ORFA_H */
