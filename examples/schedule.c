/* Scheduling sounds to the sample: a decoding mixer places short clicks at exact
   frames (a start delay per source), cuts a long tone to a tenth of a second (a
   length limit), and learns the exact frame each click ends at from a sync that
   receives its offset in the block (ORFA_MIXER_SYNC_OFFSET). Nothing is played: the mix is pulled in blocks
   of 1000 frames, which need not line up with any of the events.
   Usage: schedule    (prints what it scheduled and what the mix holds) */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "pendrel.h"

#define RATE 48000
#define CLICK 480 /* frames: 10 ms */
#define BLOCK 1000

static uint64_t block_start; /* mixer frames before the block being mixed */

/* Called inside the mix cycle; offset: bytes from the block's start (mono float). */
static void ClickEnded(uint32_t sync, uint32_t channel, uint32_t data, void *user, uint64_t offset) {
    (void)sync; (void)channel; (void)data;
    printf("sync: %s ended at frame %llu\n", (const char *)user,
           (unsigned long long)(block_start + offset / sizeof(float)));
}

int main(void) {
    /* The device only owns the channels; its clock never moves. The position history
       lets the mixer place an event of a source (its end) on its own frames. */
    if (!ORFA_Init(0, RATE, ORFA_DEVICE_MANUAL_CLOCK)) return 1;
    uint32_t mixer = ORFA_Mixer_StreamCreate(RATE, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT |
                                                          ORFA_MIXER_END_WHEN_IDLE | ORFA_MIXER_POSITION_HISTORY);

    float click[CLICK], tone[RATE];
    for (int i = 0; i < CLICK; i++) click[i] = 0.5f * (float)sin(2 * M_PI * 1000.0 * (i + 0.5) / RATE);
    for (int i = 0; i < RATE; i++) tone[i] = 0.25f;

    /* Three clicks, each at its own frame: the start is given in bytes of mixer output. */
    static const char *names[] = {"click 1", "click 2", "click 3"};
    const uint64_t at[] = {12000, 24001, 47999};
    for (int k = 0; k < 3; k++) {
        uint32_t s = ORFA_StreamCreateMemory(click, sizeof click, RATE, 1,
                                             ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
        /* No ramp-in, so the first sample is the click's own. */
        ORFA_Mixer_StreamAddChannelEx(mixer, s, ORFA_MIXER_SOURCE_AUTOFREE | ORFA_MIXER_SOURCE_NORAMP,
                                      at[k] * sizeof(float), 0);
        ORFA_Mixer_ChannelSetSync(s, ORFA_SYNC_END | ORFA_MIXER_SYNC_OFFSET,
                                  0, (ORFA_SYNCPROC *)(void (*)(void))ClickEnded, (void *)names[k]);
        printf("scheduled: %s at frame %llu\n", names[k], (unsigned long long)at[k]);
    }
    /* A one-second tone from frame 60000, limited to 4800 frames. */
    uint32_t t = ORFA_StreamCreateMemory(tone, sizeof tone, RATE, 1, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    ORFA_Mixer_StreamAddChannelEx(mixer, t, ORFA_MIXER_SOURCE_AUTOFREE | ORFA_MIXER_SOURCE_NORAMP,
                                  60000 * sizeof(float), 4800 * sizeof(float));
    printf("scheduled: tone at frame 60000 for 4800 frames\n");

    /* Pull the mix and report where sound starts and stops. */
    float block[BLOCK];
    int sounding = 0;
    uint32_t got;
    while ((got = ORFA_ChannelGetData(mixer, block, sizeof block)) != ORFA_FAIL32) {
        uint32_t frames = got / sizeof(float);
        for (uint32_t i = 0; i < frames; i++) {
            int now = block[i] != 0.0f;
            if (now != sounding)
                printf("mix: sound %s at frame %llu\n", now ? "starts" : "stops",
                       (unsigned long long)(block_start + i));
            sounding = now;
        }
        block_start += frames;
    }
    printf("mix: ended after %llu frames\n", (unsigned long long)block_start);
    ORFA_Free();
    return 0;
}
