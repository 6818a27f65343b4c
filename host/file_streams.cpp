// File streams: opened with the file library and decoded as they are read, so that
// memory stays the same whatever the file's length.
#include <cstdio>
#include <cstring>

#include "host.h"

#ifdef ORFA_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace orfa {

#ifdef ORFA_HAVE_SNDFILE

// The open file of one stream, used only with its ChannelLock held. `next_frame` is
// the frame the next read delivers; a read anywhere else seeks first.
struct FileDecoder {
  SNDFILE *file = nullptr;
  uint64_t next_frame = 0;
  std::vector<float> scratch;
  ~FileDecoder() {
    if (file) sf_close(file);
  }
};

namespace {

constexpr uint32_t kDecodeFrames = 4096;  // frames decoded per file read

}  // namespace

uint32_t ReadFileSamples(Channel *ch, uint64_t position, uint8_t *out, uint32_t bytes) {
  FileDecoder &dec = *ch->file;
  uint64_t frame = position / ch->frame_bytes;
  if (frame != dec.next_frame) {
    if (sf_seek(dec.file, sf_count_t(frame), SEEK_SET) < 0) return 0;
    dec.next_frame = frame;
  }
  uint32_t done = 0;
  while (done < bytes) {
    uint32_t frames = std::min<uint32_t>((bytes - done) / ch->frame_bytes, kDecodeFrames);
    if (frames == 0) break;
    dec.scratch.resize(size_t(frames) * ch->chans);
    sf_count_t got = sf_readf_float(dec.file, dec.scratch.data(), frames);
    if (got <= 0) break;
    uint32_t samples = uint32_t(got) * ch->chans;
    if (ch->sample_size == 4) std::memcpy(out + done, dec.scratch.data(), size_t(samples) * 4);
    else ConvertFloat(dec.scratch.data(), out + done, samples, ch->sample_size);
    done += uint32_t(got) * ch->frame_bytes;
    dec.next_frame += uint64_t(got);
    if (uint32_t(got) < frames) break;
  }
  return done;
}

uint32_t OpenFileStream(const char *path, uint32_t flags) {
  if (CurrentDeviceOrError() < 0) return 0;
  // A file that cannot be opened or read at all is error 2; one the file library
  // cannot read is an unsupported format.
  FILE *probe = std::fopen(path, "rb");
  bool readable = probe && (std::fgetc(probe) != EOF || !std::ferror(probe));
  if (probe) std::fclose(probe);
  if (!readable) {
    SetError(ORFA_ERROR_FILEOPEN);
    return 0;
  }
  SF_INFO info{};
  SNDFILE *file = sf_open(path, SFM_READ, &info);
  if (!file) {
    SetError(ORFA_ERROR_FILEFORM);
    return 0;
  }
  if (info.channels <= 0 || uint32_t(info.channels) > kMaxChannels || info.samplerate <= 0 ||
      info.frames < 0) {
    sf_close(file);
    SetError(ORFA_ERROR_FILEFORM);
    return 0;
  }
  std::shared_ptr<FileDecoder> dec;
  try {
    if (AllocationFails()) throw std::bad_alloc();
    dec = std::make_shared<FileDecoder>();
  } catch (const std::bad_alloc &) {
    sf_close(file);
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  dec->file = file;
  uint32_t frame_bytes = SampleSize(flags) * uint32_t(info.channels);
  return CreateStreamRecord(uint32_t(info.samplerate), uint32_t(info.channels), flags, Kind::File,
                            nullptr, nullptr, nullptr, nullptr, ORFA_CTYPE_STREAM_FILE, std::move(dec),
                            uint64_t(info.frames) * frame_bytes);
}

#else

uint32_t ReadFileSamples(Channel *, uint64_t, uint8_t *, uint32_t) { return 0; }

uint32_t OpenFileStream(const char *, uint32_t) {
  SetError(ORFA_ERROR_NOTAVAIL);
  return 0;
}

#endif

}  // namespace orfa
