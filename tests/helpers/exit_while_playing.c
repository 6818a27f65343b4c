/* Ends while a real-time device plays a mixer, without ORFA_Free: by returning from
   main ("return") or through exit(3) ("exit"). */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pendrel.h"

int main(int argc, char **argv) {
    if (argc < 2 || !ORFA_Init(0, 48000, 0)) return 2;
    uint32_t mixer = ORFA_Mixer_StreamCreate(48000, 2, ORFA_SAMPLE_FLOAT);
    static float tone[2 * 48000];
    for (int i = 0; i < 2 * 48000; i++) tone[i] = (i / 2 % 100) < 50 ? 0.25f : -0.25f;
    uint32_t source = ORFA_StreamCreateMemory(tone, sizeof tone, 48000, 2,
                                              ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT |
                                                  ORFA_SAMPLE_LOOP);
    if (!mixer || !source || !ORFA_Mixer_StreamAddChannel(mixer, source, 0) ||
        !ORFA_ChannelPlay(mixer, 0))
        return 2;
    struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, NULL);
    if (strcmp(argv[1], "exit") == 0) exit(3);
    return 0;
}
