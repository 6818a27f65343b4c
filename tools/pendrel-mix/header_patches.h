// What libsndfile does not write itself, set in the closed file through its
// descriptor: a CAF or AIFF layout chunk holding the WAVE channel bitmap (their
// layout tag "use the bitmap" gives the bits the WAVE mask's meaning), a WAVE mask
// that names no speakers where a split's channels form no layout, and the plain
// float header with its extension size that readers such as sox expect.
#pragma once

#include <cstdint>

namespace mix {

// Adds a layout chunk with `mask` as the bitmap to a CAF or AIFF file (`sf_format`)
// that has none: CAF's takes the start of the free chunk libsndfile leaves before the
// sound data, AIFF's goes after the sound data. Other formats are left as they are.
void AddLayoutChunk(int fd, int sf_format, uint32_t mask);

// Sets the channel mask of a WAVE_FORMAT_EXTENSIBLE file; other files are left alone.
void SetWaveMask(int fd, uint32_t mask);

// Turns an extensible float WAVE header into a plain float one (format 3) with its
// extension size of 0, the rest of the old fmt chunk becoming a JUNK chunk.
void PlainFloatWave(int fd);

}  // namespace mix
