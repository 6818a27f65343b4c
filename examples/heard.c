/* Following what is heard: a playing mixer reads its sources ahead of the listener
   (its playback buffer, 500 ms by default), so the position a source's own stream
   reports runs ahead of the sound coming out. With a position history
   (ORFA_MIXER_POSITION_HISTORY) the mixer maps the moment being heard back to each
   source's position, through speed changes too: halfway, the music is slowed to
   half speed, and the heard position follows a buffer's length later. The device
   runs on the manual clock, so the program prints the same every run.
   Usage: heard */
#include <stdio.h>

#include "pendrel.h"

#define RATE 48000

static double Seconds(uint64_t bytes) { return bytes == ORFA_FAIL64 ? -1.0 : bytes / (RATE * 2.0 * sizeof(float)); }

int main(void) {
    if (!ORFA_Init(0, RATE, ORFA_DEVICE_MANUAL_CLOCK)) return 1;
    static float music[10 * RATE * 2];  /* ten seconds of stereo silence will do */
    uint32_t source = ORFA_StreamCreateMemory(music, sizeof music, RATE, 2,
                                              ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
    uint32_t mixer = ORFA_Mixer_StreamCreate(RATE, 2, ORFA_SAMPLE_FLOAT | ORFA_MIXER_POSITION_HISTORY);
    ORFA_Mixer_StreamAddChannel(mixer, source, 0);
    ORFA_ChannelPlay(mixer, FALSE);

    printf("clock s   read s   heard s\n");
    for (int step = 0; step <= 20; step++) {
        if (step) ORFA_Advance(100);
        if (step == 10) ORFA_ChannelSetAttribute(source, ORFA_ATTRIB_FREQ, RATE / 2);
        /* The stream's own position: how far the mixer has read it. */
        double read = Seconds(ORFA_ChannelGetPosition(source, ORFA_POS_BYTE));
        /* The mixer's mapping of what is heard now. */
        double heard = Seconds(ORFA_Mixer_ChannelGetPosition(source, ORFA_POS_BYTE));
        printf("%7.1f %8.3f %9.3f\n", step / 10.0, read, heard);
    }
    ORFA_Free();
    return 0;
}
