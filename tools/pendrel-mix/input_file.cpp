/*
 * Prepares inputs that cannot be opened directly and reports on the condition of files. Standard
 * input and raw files are copied into a temporary file described by a Spool, whose path can be
 * opened for as long as its descriptor stays open; ReleaseSpool ends that. The other functions
 * only inspect: they open a file briefly through libsndfile or query a stream, then print a
 * warning or return a sample width. Failed copies go back through Failure, whereas a file that an
 * inspection cannot open raises no error.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <strings.h>

#include "orfa.h"
#include "output_file.h"
#include "quantise.h"

namespace mix {

bool SpoolStandardInput(const std::string &type, Spool &spool, Failure &failure) {
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  // Without a type to name, the copy needs no name at all: the host opens it through
  // the descriptor, and nothing is left even if the tool is killed.
  int fd = type.empty() ? open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  // A file system without O_TMPFILE makes the open fail, and the named file below takes over.
  if (fd >= 0) {
    // Opening this path gives a new file position at 0, although the descriptor's own position is
    // at the end after the copy.
    spool.path = "/proc/self/fd/" + std::to_string(fd);
  } else {
    std::string name = dir + "/pendrel-mix-stdin-XXXXXX" + (type.empty() ? "" : "." + type);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // The suffix length counts the dot: type "ogg" keeps the last 4 characters out of the XXXXXX
    // replacement.
    fd = mkstemps(buffer.data(), type.empty() ? 0 : int(type.size()) + 1);
    if (fd < 0)
      return Fail(failure, kExitInput, std::string("cannot keep standard input: ") + std::strerror(errno));
    spool.path = buffer.data();
    spool.named = true;
  }
  spool.fd = fd;
  std::vector<char> chunk(1 << 16);
  while (true) {
    ssize_t got = read(STDIN_FILENO, chunk.data(), chunk.size());
    // A signal (the tool's handlers do not restart reads) ends the copy too.
    if (got < 0 || (got > 0 && write(fd, chunk.data(), size_t(got)) != got)) {
      // Kept before ReleaseSpool, whose close and unlink may change errno.
      std::string why = std::strerror(errno);
      ReleaseSpool(spool);
      return Fail(failure, kExitInput, "cannot read standard input: " + why);
    }
    if (got == 0) return true;
  }
}

void ReleaseSpool(Spool &spool) {
  if (spool.fd >= 0) close(spool.fd);
  if (spool.named) unlink(spool.path.c_str());
  // Resetting the spool makes a second call harmless: there is no descriptor to close and no name
  // to remove.
  spool = Spool();
}

void CheckInputEnd(const std::string &path, const std::string &who) {
  SF_INFO info = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  // Silent, since this is only a check for a warning.
  if (!file) return;
  // libsndfile notes a data chunk longer than the file as "data : N (should be M)"
  // (AIFF: "SSND : ...") and reads what there is.
  std::vector<char> log(16384, '\0');
  sf_command(file, SFC_GET_LOG_INFO, log.data(), int(log.size()));
  bool short_data = false;
  for (const char *line = log.data(); line && *line;) {
    const char *end = std::strchr(line, '\n');
    std::string text(line, end ? size_t(end - line) : std::strlen(line));
    // The line must begin with the chunk's name and also hold "should be"; a data line whose
    // length agrees lacks the second part.
    if ((text.rfind("data", 0) == 0 || text.rfind("SSND", 0) == 0) &&
        text.find("should be") != std::string::npos)
      short_data = true;
    line = end ? end + 1 : nullptr;
  }
  sf_close(file);
  if (short_data)
    std::fprintf(stderr, "pendrel-mix: warning: %s: the file ends before the sound its header "
                         "announces (truncated?); what it holds is mixed\n", who.c_str());
}

void WarnDecodeLoss(uint32_t channel, const std::string &who) {
  ORFA_DECODELOSS loss;
  // The counts are used only if the query succeeds. Damage inside the stream and a missing end are
  // separate, so one input can give both warnings.
  if (!ORFA_StreamGetDecodeLoss(channel, &loss)) return;
  if (loss.skipped)
    std::fprintf(stderr, "pendrel-mix: warning: %s: %llu frames in %u damaged stretch%s cannot be "
                         "decoded; silence stands in for them\n", who.c_str(),
                 (unsigned long long)loss.skipped, loss.stretches, loss.stretches == 1 ? "" : "es");
  if (loss.missing)
    std::fprintf(stderr, "pendrel-mix: warning: %s: its last %llu frames cannot be decoded "
                         "(truncated or damaged at the end)\n", who.c_str(), (unsigned long long)loss.missing);
}

bool IsRaw(const InputOptions &in) {
  // A given type outweighs the name: take.raw with --type wav is not raw, while take.RAW without a
  // type is.
  if (!in.type.empty()) return strcasecmp(in.type.c_str(), "raw") == 0;
  return in.path.size() > 4 && strcasecmp(in.path.c_str() + in.path.size() - 4, ".raw") == 0;
}

bool UnpackRaw(const std::string &path, const InputOptions &in, const std::string &who, Spool &spool,
               Failure &failure) {
  // Zero means not given; without both values the bytes cannot be divided into frames.
  if (!in.raw_rate || !in.raw_channels)
    return Fail(failure, kExitUsage, who + ": a raw file has no header: give --type raw --rate HZ "
                                           "--channels N [--format F] before it");
  SF_INFO info = {};
  info.samplerate = int(in.raw_rate);
  info.channels = int(in.raw_channels);
  info.format = SF_FORMAT_RAW | PcmSubtype(SF_FORMAT_RAW, in.raw_format);
  SNDFILE *from = sf_open(path.c_str(), SFM_READ, &info);
  if (!from) return Fail(failure, kExitInput, "cannot read " + who + ": " + sf_strerror(nullptr));
  const char *tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/pendrel-mix-raw-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) {
    sf_close(from);
    return Fail(failure, kExitInput, std::string("cannot unpack the raw input: ") + std::strerror(errno));
  }
  // The data lives on while the descriptor is open, and spool.named stays false, so ReleaseSpool
  // has no name to remove.
  unlink(buffer.data());  // reached through its descriptor only
  spool.fd = fd;
  spool.path = "/proc/self/fd/" + std::to_string(fd);
  SF_INFO out_info = info;
  out_info.format = SF_FORMAT_W64 | PcmSubtype(SF_FORMAT_W64, in.raw_format);
  // SF_FALSE leaves the descriptor open after sf_close, and the spool's path depends on it.
  SNDFILE *to = sf_open_fd(fd, SFM_WRITE, &out_info, SF_FALSE);
  bool ok = to != nullptr;
  // Integers through ints and floats through floats: every sample as it was.
  const sf_count_t frames = 4096;
  std::vector<int> ints(size_t(frames) * info.channels);
  // Left empty for integer formats, which is also how the loop below picks its path. libsndfile
  // scales integers to the full int width: a 16-bit 0x1234 travels as 0x12340000 and is written
  // back as 0x1234.
  std::vector<float> floats(in.raw_format == SampleFormat::Float ? ints.size() : 0);
  while (ok) {
    sf_count_t got = floats.empty() ? sf_readf_int(from, ints.data(), frames) : sf_readf_float(from, floats.data(), frames);
    if (got <= 0) break;
    ok = (floats.empty() ? sf_writef_int(to, ints.data(), got) : sf_writef_float(to, floats.data(), got)) == got;
  }
  // Read before the close, as the handle and its error text are gone afterwards.
  std::string why = to ? sf_strerror(to) : sf_strerror(nullptr);
  // Closing completes the W64 header, so a failure here spoils the copy even if all samples were
  // written.
  if (to && sf_close(to) != 0) ok = false;
  sf_close(from);
  if (!ok) {
    ReleaseSpool(spool);
    return Fail(failure, kExitInput, "cannot unpack " + who + ": " + why);
  }
  return true;
}

uint32_t FileResolution(const std::string &path) {
  SF_INFO info = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return kUnrounded;
  sf_close(file);
  // Only the sample coding counts, not the container: a 24-bit FLAC gives 24 just as a 24-bit WAVE
  // does.
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return kUnrounded;
  }
}

}  // namespace mix
