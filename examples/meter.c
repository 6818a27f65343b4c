/* A meter per source, as a mixing desk shows: three sources of a playing mixer keep
   a data tap (ORFA_MIXER_SOURCE_BUFFER), and every 100 ms of playback the level of
   each is read, as ORFA_ChannelGetLevel reads a channel's. By default the device
   runs on the manual clock, so the program plays a second and a half in no time and
   prints the same every run; with --play it plays through the sound server (device
   1) in real time, each row when the server has played up to its time, and the
   meters follow what comes out of the speakers.
   Usage: meter [--play] */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pendrel.h"

#define RATE 48000

/* A mono sine of `seconds` at `level` dBFS as a decoding float stream. */
static uint32_t Tone(double hz, double level, double seconds) {
    static float samples[2 * RATE];
    int frames = (int)(seconds * RATE);
    for (int i = 0; i < frames; i++)
        samples[i] = (float)(pow(10.0, level / 20.0) * sin(2 * M_PI * hz * i / RATE));
    return ORFA_StreamCreateMemory(samples, frames * sizeof(float), RATE, 1,
                                   ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
}

/* The louder side of a level word (left in the low half, right in the high), in dB. */
static void Show(uint32_t level) {
    uint32_t peak = level & 0xFFFF;
    if ((level >> 16) > peak) peak = level >> 16;
    if (level == ORFA_FAIL32) printf("   ended");
    else if (peak == 0) printf("  silent");
    else printf(" %7.1f", 20 * log10(peak / 32768.0));
}

int main(int argc, char **argv) {
    int play = argc > 1 && strcmp(argv[1], "--play") == 0;
    if (!(play ? ORFA_Init(1, RATE, 0) : ORFA_Init(0, RATE, ORFA_DEVICE_MANUAL_CLOCK))) {
        fprintf(stderr, "meter: no device (error %d)%s\n", ORFA_ErrorGetCode(),
                play ? ": is a sound server running?" : "");
        return 1;
    }
    uint32_t mixer = ORFA_Mixer_StreamCreate(RATE, 2, ORFA_SAMPLE_FLOAT);
    const char *names[3] = {"drums", "voice", "pad"};
    /* The voice ends at 0.6 s, the pad at 1 s; the drums play on. */
    uint32_t sources[3] = {Tone(110, -6, 2.0), Tone(440, -12, 0.6), Tone(220, -20, 1.0)};
    for (int k = 0; k < 3; k++) ORFA_Mixer_StreamAddChannel(mixer, sources[k], ORFA_MIXER_SOURCE_BUFFER);
    /* A meter shows the source's own data, before its volume: the drums, mixed at
       half volume, still read -6 dB. */
    ORFA_ChannelSetAttribute(sources[0], ORFA_ATTRIB_VOL, 0.5f);
    ORFA_ChannelPlay(mixer, FALSE);

    printf("time s ");
    for (int k = 0; k < 3; k++) printf(" %7s", names[k]);
    printf("   (peak dBFS over the next 20 ms heard)\n");
    for (int step = 0; step < 15; step++) {
        /* In real time each row waits for the mixer's heard position, the server's
           played time, so that the rows read as on the manual clock. */
        uint64_t due = ORFA_ChannelSeconds2Bytes(mixer, step / 10.0);
        if (play) {
            while (ORFA_ChannelGetPosition(mixer, ORFA_POS_BYTE) < due && ORFA_ChannelIsActive(mixer))
                usleep(1000);
        } else if (step) {
            ORFA_Advance(100);
        }
        printf("%6.1f ", step / 10.0);
        for (int k = 0; k < 3; k++) Show(ORFA_Mixer_ChannelGetLevel(sources[k]));
        printf("\n");
    }
    ORFA_Free();
    return 0;
}
