// File streams: opened with the file library and decoded as they are read, so that
// memory stays the same whatever the file's length. A stretch that cannot be decoded
// before the file's announced end is skipped and heard as silence, so that what
// follows keeps its time; what cannot be decoded up to the end ends the stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host.h"

#ifdef ORFA_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace orfa {

#ifdef ORFA_HAVE_SNDFILE

// A stretch of frames [from, to) that could not be decoded.
struct DamagedStretch {
  uint64_t from;
  uint64_t to;
};

// The open file of one stream, used only with its ChannelLock held but for the loss
// counts, which any thread may read. `next_frame` is the frame the next read delivers;
// a read anywhere else seeks first. The descriptor stays open for the stream's life so
// that the file can be opened again after the decoder has failed (a failed decoder
// seeks nowhere), even when its name is gone.
struct FileDecoder {
  int fd = -1;
  SNDFILE *file = nullptr;
  uint64_t frames = 0;  // as the file announces
  uint64_t next_frame = 0;
  std::vector<float> scratch;
  std::vector<DamagedStretch> damaged;  // in order, found as they are read
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint32_t> stretches{0};
  std::atomic<uint64_t> missing{0};
  ~FileDecoder() {
    if (file) sf_close(file);
    if (fd >= 0) close(fd);
  }
};

namespace {

constexpr uint32_t kDecodeFrames = 4096;  // frames decoded per file read

SNDFILE *OpenDescriptor(int fd, SF_INFO *info) {
  if (lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  return sf_open_fd(fd, SFM_READ, info, 0);
}

// Opens the file afresh and places it at `frame`; true when a frame can be decoded
// there (the decoder is then positioned at `frame`).
bool DecodableAt(FileDecoder &dec, uint64_t frame) {
  if (dec.file) sf_close(dec.file);
  SF_INFO info{};
  dec.file = OpenDescriptor(dec.fd, &info);
  if (!dec.file) return false;
  float probe[kMaxChannels];
  return sf_seek(dec.file, sf_count_t(frame), SEEK_SET) >= 0 &&
         sf_readf_float(dec.file, probe, 1) == 1 &&
         sf_seek(dec.file, sf_count_t(frame), SEEK_SET) >= 0;
}

// The first frame from `frame` on that can be decoded, with the decoder there, or the
// announced length when none can: steps doubling from one frame past, then halved
// back to the first good frame, so a damaged stretch costs a few dozen reopenings.
uint64_t NextDecodable(FileDecoder &dec, uint64_t frame) {
  if (DecodableAt(dec, frame)) return frame;
  uint64_t bad = frame, good = dec.frames;
  for (uint64_t step = 1; frame + step < dec.frames; step *= 2) {
    if (DecodableAt(dec, frame + step)) {
      good = frame + step;
      break;
    }
    bad = frame + step;
  }
  if (good == dec.frames) return good;
  while (good - bad > 1) {
    uint64_t mid = bad + (good - bad) / 2;
    if (DecodableAt(dec, mid)) good = mid;
    else bad = mid;
  }
  if (!DecodableAt(dec, good)) return dec.frames;
  return good;
}

// The damaged stretch holding `frame`, or null.
const DamagedStretch *StretchAt(const FileDecoder &dec, uint64_t frame) {
  for (const DamagedStretch &s : dec.damaged)
    if (frame >= s.from && frame < s.to) return &s;
  return nullptr;
}

// Notes that [from, to) cannot be decoded, once.
void NoteDamage(FileDecoder &dec, uint64_t from, uint64_t to) {
  for (const DamagedStretch &s : dec.damaged)
    if (s.from == from) return;
  dec.damaged.push_back(DamagedStretch{from, to});
  dec.skipped.fetch_add(to - from, std::memory_order_relaxed);
  dec.stretches.fetch_add(1, std::memory_order_relaxed);
}

// Moves the decoder to `frame`, opening the file afresh when the decoder has failed.
bool SeekDecoder(FileDecoder &dec, uint64_t frame) {
  return (dec.file && sf_seek(dec.file, sf_count_t(frame), SEEK_SET) >= 0) || DecodableAt(dec, frame);
}

// Places the decoder at `frame` for the next read: false when the file cannot be
// decoded from there to its end.
bool PlaceDecoder(FileDecoder &dec, uint64_t frame) {
  if (frame == dec.next_frame && dec.file) return true;
  dec.next_frame = frame;
  if (StretchAt(dec, frame) || SeekDecoder(dec, frame)) return true;  // a stretch: silence first
  uint64_t good = NextDecodable(dec, frame);
  if (good >= dec.frames) return false;
  NoteDamage(dec, frame, good);
  return true;
}

}  // namespace

uint32_t ReadFileSamples(Channel *ch, uint64_t position, uint8_t *out, uint32_t bytes) {
  FileDecoder &dec = *ch->file;
  uint64_t frame = position / ch->frame_bytes;
  uint32_t done = 0;
  if (!PlaceDecoder(dec, frame)) goto ended;
  while (done < bytes) {
    uint32_t frames = std::min<uint32_t>((bytes - done) / ch->frame_bytes, kDecodeFrames);
    if (frames == 0) break;
    if (const DamagedStretch *s = StretchAt(dec, dec.next_frame)) {
      // Silence stands in for what could not be decoded.
      uint32_t quiet = uint32_t(std::min<uint64_t>(frames, s->to - dec.next_frame));
      std::memset(out + done, ch->sample_size == 1 ? 0x80 : 0, size_t(quiet) * ch->frame_bytes);
      done += quiet * ch->frame_bytes;
      dec.next_frame += quiet;
      if (dec.next_frame == s->to && !SeekDecoder(dec, s->to)) goto ended;
      continue;
    }
    dec.scratch.resize(size_t(frames) * ch->chans);
    sf_count_t got = sf_readf_float(dec.file, dec.scratch.data(), frames);
    if (got < 0) got = 0;
    uint32_t samples = uint32_t(got) * ch->chans;
    if (ch->sample_size == 4) std::memcpy(out + done, dec.scratch.data(), size_t(samples) * 4);
    else ConvertFloat(dec.scratch.data(), out + done, samples, ch->sample_size);
    done += uint32_t(got) * ch->frame_bytes;
    dec.next_frame += uint64_t(got);
    if (uint32_t(got) == frames) continue;
    if (dec.next_frame >= dec.frames) break;
    // A short read before the announced end is damage, not the end.
    uint64_t good = NextDecodable(dec, dec.next_frame);
    if (good >= dec.frames) goto ended;
    NoteDamage(dec, dec.next_frame, good);
  }
  return done;
ended:
  dec.missing.store(dec.frames - std::min(dec.frames, dec.next_frame), std::memory_order_relaxed);
  return done;
}

uint32_t OpenFileStream(const char *path, uint32_t flags) {
  if (CurrentDeviceOrError() < 0) return 0;
  // A file that cannot be opened or read at all is error 2; one the file library
  // cannot read is an unsupported format.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  char first;
  if (fd < 0 || read(fd, &first, 1) < 0) {
    if (fd >= 0) close(fd);
    SetError(ORFA_ERROR_FILEOPEN);
    return 0;
  }
  SF_INFO info{};
  SNDFILE *file = OpenDescriptor(fd, &info);
  if (!file) {
    close(fd);
    SetError(ORFA_ERROR_FILEFORM);
    return 0;
  }
  if (info.channels <= 0 || uint32_t(info.channels) > kMaxChannels || info.samplerate <= 0 ||
      info.frames < 0) {
    sf_close(file);
    close(fd);
    SetError(ORFA_ERROR_FILEFORM);
    return 0;
  }
  std::shared_ptr<FileDecoder> dec;
  try {
    if (AllocationFails()) throw std::bad_alloc();
    dec = std::make_shared<FileDecoder>();
  } catch (const std::bad_alloc &) {
    sf_close(file);
    close(fd);
    SetError(ORFA_ERROR_MEM);
    return 0;
  }
  dec->fd = fd;
  dec->file = file;
  dec->frames = uint64_t(info.frames);
  uint32_t frame_bytes = SampleSize(flags) * uint32_t(info.channels);
  return CreateStreamRecord(uint32_t(info.samplerate), uint32_t(info.channels), flags, Kind::File,
                            nullptr, nullptr, nullptr, nullptr, ORFA_CTYPE_STREAM_FILE, std::move(dec),
                            uint64_t(info.frames) * frame_bytes);
}

bool FileDecodeLoss(const Channel *ch, ORFA_DECODELOSS *loss) {
  if (ch->kind != Kind::File || !ch->file) return false;
  loss->skipped = ch->file->skipped.load(std::memory_order_relaxed);
  loss->stretches = ch->file->stretches.load(std::memory_order_relaxed);
  loss->missing = ch->file->missing.load(std::memory_order_relaxed);
  return true;
}

#else

uint32_t ReadFileSamples(Channel *, uint64_t, uint8_t *, uint32_t) { return 0; }

uint32_t OpenFileStream(const char *, uint32_t) {
  SetError(ORFA_ERROR_NOTAVAIL);
  return 0;
}

bool FileDecodeLoss(const Channel *, ORFA_DECODELOSS *) { return false; }

#endif

}  // namespace orfa
