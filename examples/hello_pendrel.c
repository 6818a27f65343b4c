/* Loads the add-on beside the host, prints its version, and makes and frees a
   decoding mixer stream. */
#include <stdio.h>

#include "pendrel.h"

/* Asks for the version before ORFA_Init; after that, each failed step prints ORFA's error code and
   returns 1. */
int main(void) {
    uint32_t version = ORFA_Mixer_GetVersion();
    /* One byte per part, highest first: 0x02040702 prints as 2.4.7.2. */
    printf("Pendrel %u.%u.%u.%u on ORFA %08x\n", version >> 24, (version >> 16) & 0xFF,
           (version >> 8) & 0xFF, version & 0xFF, ORFA_GetVersion());
    if (!ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK)) {
        fprintf(stderr, "ORFA_Init failed: error %d\n", ORFA_ErrorGetCode());
        return 1;
    }
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    if (!mixer) {
        fprintf(stderr, "ORFA_Mixer_StreamCreate failed: error %d\n", ORFA_ErrorGetCode());
        /* ORFA_Init has succeeded by now, so unlike the exit above this one must undo it. */
        ORFA_Free();
        return 1;
    }
    ORFA_CHANNELINFO info;
    ORFA_ChannelGetInfo(mixer, &info);
    printf("mixer stream %u: %u Hz, %u channels, type 0x%x\n", mixer, info.rate, info.chans,
           info.ctype);
    ORFA_StreamFree(mixer);
    ORFA_Free();
    return 0;
}
