/*
 * Exits with 0 if ORFA_Mixer_GetVersion returns exactly ORFA_MIXER_VERSION, and with 1 on any
 * difference.
 */
#include <pendrel.h>

int main(void) { return ORFA_Mixer_GetVersion() == ORFA_MIXER_VERSION ? 0 : 1; }
