/*
 * Edits the headers of finished sound files in place, by descriptor, with pread and pwrite at
 * fixed or walked offsets. The CAF, AIFF and WAVE mask functions step from chunk to chunk until
 * they find their spot, while PlainFloatWave expects the fmt chunk right at offset 12. No sound
 * data is moved: a patch overwrites bytes of the same total length or, for AIFF, appends. A file
 * that does not look as expected is left unchanged.
 */
#include "header_patches.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace mix {

namespace {

constexpr uint32_t kUseChannelBitmap = 0x10000;  // the layout tag of a bitmap layout

// CAF and AIFF numbers are big-endian; the WAVE functions below handle their little-endian bytes
// themselves.
uint64_t Big(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
  return v;
}

void PutBig(unsigned char *p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// The layout itself: tag, bitmap, no channel descriptions.
void Layout(unsigned char *p, uint32_t mask) {
  // For 5.1 (mask 0x3F) the 12 bytes are 00 01 00 00, 00 00 00 3F and four zeros.
  PutBig(p, kUseChannelBitmap, 4);
  PutBig(p + 4, mask, 4);
  PutBig(p + 8, 0, 4);
}

void AddCafLayout(int fd, uint32_t mask) {
  unsigned char head[12];
  // The chunks start after CAF's 8-byte file header, each with a 4-byte type and an 8-byte size.
  for (off_t at = 8; pread(fd, head, 12, at) == 12;) {
    uint64_t size = Big(head + 4, 8);
    if (std::memcmp(head, "chan", 4) == 0) return;
    // The new chunk needs 24 bytes and the free chunk's own header moves behind it, so 24 is the
    // least that fits. The total stays the same: 24 + 12 + (size - 24) is the old 12 + size, and
    // the sound data keeps its offset.
    if (std::memcmp(head, "free", 4) == 0 && size >= 24) {
      // "chan" (12 + 12 bytes), then what is left of the free chunk.
      unsigned char chunks[36];
      std::memcpy(chunks, "chan", 4);
      PutBig(chunks + 4, 12, 8);
      Layout(chunks + 12, mask);
      std::memcpy(chunks + 24, "free", 4);
      PutBig(chunks + 28, size - 24, 8);
      (void)!pwrite(fd, chunks, sizeof chunks, at);
      return;
    }
    // A data chunk of unknown length has size -1, which reads as a huge unsigned number and must
    // not be added to the offset.
    if (std::memcmp(head, "data", 4) == 0 || size > uint64_t(INT64_MAX)) return;
    at += off_t(12 + size);
  }
}

void AddAiffLayout(int fd, uint32_t mask) {
  unsigned char form[12];
  if (pread(fd, form, 12, 0) != 12 || std::memcmp(form, "FORM", 4) != 0) return;
  uint64_t form_size = Big(form + 4, 4);
  unsigned char head[8];
  for (off_t at = 12; off_t(at + 8) <= off_t(8 + form_size) && pread(fd, head, 8, at) == 8;) {
    if (std::memcmp(head, "CHAN", 4) == 0) return;
    uint64_t size = Big(head + 4, 4);
    // Chunks are padded to an even length, and the pad byte is not counted in their size.
    at += off_t(8 + size + (size & 1));
  }
  unsigned char chunk[20];
  std::memcpy(chunk, "CHAN", 4);
  PutBig(chunk + 4, 12, 4);
  Layout(chunk + 8, mask);
  // The chunk goes in before the FORM size grows to cover it: if this write fails, the header
  // still describes the old file.
  if (pwrite(fd, chunk, sizeof chunk, off_t(8 + form_size)) != ssize_t(sizeof chunk)) return;
  PutBig(form + 4, form_size + sizeof chunk, 4);
  (void)!pwrite(fd, form + 4, 4, 4);
}

}  // namespace

void AddLayoutChunk(int fd, int sf_format, uint32_t mask) {
  switch (sf_format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_CAF: AddCafLayout(fd, mask); break;
    case SF_FORMAT_AIFF: AddAiffLayout(fd, mask); break;
    default: break;
  }
}

void PlainFloatWave(int fd) {
  unsigned char fmt[48];
  // libsndfile writes the fmt chunk first: 40 bytes, whose sub-format GUID starts
  // with the format number.
  if (pread(fd, fmt, sizeof fmt, 12) != ssize_t(sizeof fmt) || std::memcmp(fmt, "fmt ", 4) != 0 ||
      fmt[4] != 40 || fmt[8] != 0xFE || fmt[9] != 0xFF || fmt[32] != 3 || fmt[33] != 0)
    return;
  // The 48 bytes are refilled exactly: 8 + 18 for the short fmt chunk, then 8 + 14 for JUNK, so
  // the chunks after them stay where they are.
  unsigned char plain[48] = {};
  std::memcpy(plain, fmt, 26);  // "fmt ", size, tag and the 14 bytes after it
  plain[4] = 18;
  plain[8] = 3;
  plain[9] = 0;
  plain[24] = plain[25] = 0;  // the extension size: none
  std::memcpy(plain + 26, "JUNK", 4);
  plain[30] = 14;
  (void)!pwrite(fd, plain, sizeof plain, 12);
}

void SetWaveMask(int fd, uint32_t mask) {
  unsigned char head[8];
  for (off_t at = 12; pread(fd, head, 8, at) == 8;) {
    uint32_t size = uint32_t(head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      unsigned char tag[2];
      // The mask exists only in the 40-byte extensible form, 20 bytes into the chunk's body. A
      // header already shortened by PlainFloatWave has size 18 and is passed over.
      if (size < 40 || pread(fd, tag, 2, at + 8) != 2 || tag[0] != 0xFE || tag[1] != 0xFF) return;
      unsigned char bytes[4] = {static_cast<unsigned char>(mask), static_cast<unsigned char>(mask >> 8),
                                static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 24)};
      (void)!pwrite(fd, bytes, 4, at + 8 + 20);
      return;
    }
    at += off_t(8 + size + (size & 1));
  }
}

}  // namespace mix
