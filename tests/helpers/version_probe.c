/* Run by the version tests beside a host that reports another version: prints what
   the add-on answers. */
#include <stdio.h>

#include "pendrel.h"

int main(void) {
    ORFA_ChannelPlay(0x7FFFFFFF, 0); /* leaves a nonzero error code */
    int before = ORFA_ErrorGetCode();
    uint32_t version = ORFA_Mixer_GetVersion();
    int error = ORFA_ErrorGetCode();
    ORFA_Init(0, 44100, ORFA_DEVICE_MANUAL_CLOCK);
    uint32_t mixer = ORFA_Mixer_StreamCreate(44100, 2, ORFA_STREAM_DECODE);
    int create_error = mixer ? 0 : ORFA_ErrorGetCode();
    printf("host=%08x before=%d version=%08x error=%d mixer=%d create_error=%d\n",
           ORFA_GetVersion(), before, version, error, mixer != 0, create_error);
    if (mixer) ORFA_StreamFree(mixer);
    ORFA_Free();
    return 0;
}
