/* Both public headers compile as C99; a few calls link against both libraries. */
#include "orfa.h"
#include "pendrel.h"

int main(void) {
    EnvelopeNode node = {0, 1.0f};
    ORFA_CHANNELINFO info;
    (void)info;
    if (sizeof node != 12) return 1;
    if (ORFA_Mixer_GetVersion() != ORFA_MIXER_VERSION) return 2;
    if ((ORFA_GetVersion() >> 16) != 0x0204) return 3;
    if (ORFA_MIXER_SPEAKER_PAIR(2) != 0x02000000u) return 4;
    return 0;
}
