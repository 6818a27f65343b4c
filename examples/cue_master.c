/* Cue and master from one track, as a DJ does: the track is decoded once, and two
   split streams read it at their own pace from the shared ring buffer. The master
   takes the stereo track as it is; the cue (for the headphones) takes its left
   channel only, through a channel map, and runs ahead to preview what comes. Both
   are pulled here by hand; in a player each would be a playing stream or a mixer
   source. The track is a ramp (sample value = its own time in seconds / 10), so
   each read shows which part of the track it got.
   Usage: cue_master */
#include <stdio.h>

#include "pendrel.h"

#define RATE 48000
#define SECONDS 4

static float track[SECONDS * RATE * 2];

/* Pulls `ms` of a split stream and says which part of the track it held. */
static void Pull(const char *name, uint32_t split, uint32_t channels, uint32_t ms) {
    static float block[RATE * 2];
    uint32_t frames = RATE / 1000 * ms;
    uint32_t got = ORFA_ChannelGetData(split, block, frames * channels * sizeof(float));
    if (got == ORFA_FAIL32) {
        printf("%-6s ended\n", name);
        return;
    }
    uint32_t n = got / (channels * sizeof(float));
    printf("%-6s %4u ms: track %.3f s to %.3f s", name, n * 1000 / RATE, block[0] * 10.0,
           block[(n - 1) * channels] * 10.0 + 1.0 / RATE);
    /* What the split source's ring holds for this split, not yet delivered. */
    uint32_t ready = ORFA_Split_StreamGetAvailable(split) / (channels * (uint32_t)sizeof(float));
    printf("; %u ms more ready\n", ready * 1000 / RATE);
}

int main(void) {
    if (!ORFA_Init(0, RATE, ORFA_DEVICE_MANUAL_CLOCK)) return 1;
    for (int i = 0; i < SECONDS * RATE; i++) track[2 * i] = track[2 * i + 1] = (float)i / RATE / 10;
    uint32_t source = ORFA_StreamCreateMemory(track, sizeof track, RATE, 2,
                                              ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    /* A null map: every channel of the source. The cue's map ends with -1. */
    uint32_t master = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, NULL);
    const int32_t left[] = {0, -1};
    uint32_t cue = ORFA_Split_StreamCreate(source, ORFA_STREAM_DECODE, left);
    if (!master || !cue) {
        fprintf(stderr, "error %d\n", ORFA_ErrorGetCode());
        return 1;
    }

    /* The cue previews a second ahead: it reads the track from the source; the master
       then finds that data in the ring and the source is not read again for it. */
    Pull("cue", cue, 1, 1000);
    for (int k = 0; k < 4; k++) Pull("master", master, 2, 250);
    /* Back in step: both move on together, each 500 ms a time. */
    for (int k = 0; k < 2; k++) {
        Pull("cue", cue, 1, 500);
        Pull("master", master, 2, 500);
    }
    printf("splits of the track: %d\n", ORFA_Split_StreamGetSplits(source, NULL, 0));
    ORFA_Free();  /* frees the track and, with it, both split streams */
    return 0;
}
