/* The README's usage example as a program: a playing mixer with a looping music file
   fading in and a voice starting one second in, on the left. Usage: usage MUSIC VOICE */
#include <stdio.h>

#include "pendrel.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s MUSIC VOICE\n", argv[0]);
        return 2;
    }
    ORFA_Init(0, 48000, 0);
    /* A playing stereo float mixer at 48 kHz that ends when it has nothing to mix. */
    uint32_t mixer = ORFA_Mixer_StreamCreate(48000, 2, ORFA_SAMPLE_FLOAT | ORFA_MIXER_END_WHEN_IDLE);

    /* Sources must be decoding channels; they are resampled to the mixer's rate. */
    uint32_t music = ORFA_StreamCreateFile(argv[1], ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
    uint32_t voice = ORFA_StreamCreateFile(argv[2], ORFA_STREAM_DECODE);
    if (!mixer || !music || !voice) {
        fprintf(stderr, "error %d\n", ORFA_ErrorGetCode());
        ORFA_Free();
        return 1;
    }
    ORFA_ChannelSetAttribute(music, ORFA_ATTRIB_QUALITY, 4);          /* 64-tap filter */
    ORFA_Mixer_StreamAddChannel(mixer, music, ORFA_MIXER_SOURCE_AUTOFREE);
    /* The voice starts one second in (bytes of mixer output), on the left only. */
    ORFA_Mixer_StreamAddChannelEx(mixer, voice, ORFA_MIXER_SOURCE_AUTOFREE, 48000 * 2 * 4, 0);
    ORFA_ChannelSetAttribute(voice, ORFA_ATTRIB_PAN, -1.0f);

    /* Fade the music in over two seconds. */
    EnvelopeNode fade[2] = {{0, 0.0f}, {2 * 48000 * 2 * 4, 1.0f}};
    ORFA_Mixer_ChannelSetEnvelope(music, ORFA_MIXER_ENV_VOL, fade, 2);

    ORFA_ChannelPlay(mixer, FALSE);
    /* ... which part of the voice is being heard now? */
    uint64_t heard = ORFA_Mixer_ChannelGetPosition(voice, ORFA_POS_BYTE);
    printf("voice heard at byte %llu\n", (unsigned long long)heard);
    ORFA_Free();
    return 0;
}
