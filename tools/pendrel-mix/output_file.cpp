// The output file: format from the extension, written aside, renamed at the end.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "channel_layout.h"
#include "header_patches.h"

namespace mix {

namespace {

std::string Extension(const std::string &path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

std::string Folder(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Names libsndfile's list does not give, or gives under another extension.
struct Alias {
  const char *extension;
  int major;
  int subtype;  // 0: by the sample format
  const char *name;
};
const Alias kAliases[] = {
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, "Ogg Vorbis"},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS, "Ogg Vorbis"},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, "Ogg Opus"},
    {"aif", SF_FORMAT_AIFF, 0, "AIFF"},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, "MP3"},
};

// The major format of an extension from libsndfile's own list of what it writes.
bool MajorFromLibrary(const std::string &extension, int &major, std::string &name) {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; i++) {
    SF_FORMAT_INFO info;
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
    if (info.extension && strcasecmp(info.extension, extension.c_str()) == 0) {
      major = info.format;
      name = info.name;
      size_t space = name.find(' ');
      if (space != std::string::npos) name = name.substr(0, space);  // "WAV (Microsoft)"
      return true;
    }
  }
  return false;
}

// The major format of an extension, and its codec where the extension fixes one.
bool FormatOfExtension(const std::string &extension, int &major, int &subtype, std::string &name) {
  major = subtype = 0;
  for (const Alias &alias : kAliases) {
    if (strcasecmp(alias.extension, extension.c_str()) == 0) {
      major = alias.major;
      subtype = alias.subtype;
      name = alias.name;
    }
  }
  return major || (!extension.empty() && MajorFromLibrary(extension, major, name));
}

}  // namespace

int PcmSubtype(int major, SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      // The RIFF family stores 8-bit samples unsigned; the others signed.
      return (major == SF_FORMAT_WAV || major == SF_FORMAT_W64 || major == SF_FORMAT_RF64 ||
              major == SF_FORMAT_WAVEX)
                 ? SF_FORMAT_PCM_U8
                 : SF_FORMAT_PCM_S8;
    case SampleFormat::S16:
      return SF_FORMAT_PCM_16;
    case SampleFormat::S24:
      return SF_FORMAT_PCM_24;
    case SampleFormat::S32:
      return SF_FORMAT_PCM_32;
    case SampleFormat::Float:
      return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_PCM_16;
}

namespace {

bool OutputError(Failure &failure, const OutputFile &out, const std::string &why) {
  return Fail(failure, kExitOutput, "cannot write " + OutputName(out) + ": " + why);
}

// Where writing `path` lands: a symbolic link is written through, to the file it
// names (made if it does not exist yet).
std::string ResolveTarget(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char *real = realpath(path.c_str(), nullptr)) {
    std::string target = real;
    std::free(real);
    return target;
  }
  char link[PATH_MAX];
  ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return path;
  link[n] = '\0';
  if (link[0] == '/') return link;
  return Folder(path) + "/" + link;
}

// An unnamed file in the temporary folder, for output that cannot be sought.
int SpoolFile() {
  const char *dir = std::getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/pendrel-mix-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd >= 0) unlink(buffer.data());
  return fd;
}

bool CopySpool(OutputFile &out, Failure &failure) {
  if (lseek(out.fd, 0, SEEK_SET) != 0) return OutputError(failure, out, std::strerror(errno));
  char buffer[1 << 16];
  while (true) {
    ssize_t got = read(out.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return OutputError(failure, out, std::strerror(errno));
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out.stream_fd, buffer + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return OutputError(failure, out, std::strerror(errno));
      done += put;
    }
  }
}

// ".NAME.partial-" beside the target: where the file is, hidden, before its rename.
std::string PartialPrefix(const std::string &target) {
  std::string dir = Folder(target);
  size_t slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return (dir == "/" ? "" : dir) + "/." + base + ".partial-";
}

// Gives the finished unnamed file a hidden name beside the target, for the rename
// that replaces the target in one step; false with errno set when it cannot.
bool NameUnnamed(OutputFile &out) {
  std::string self = "/proc/self/fd/" + std::to_string(out.fd);
  for (int k = 0; k < 100; k++) {
    std::string name = PartialPrefix(out.target) + std::to_string(getpid()) + "-" + std::to_string(k);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      out.temp_path = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// libsndfile writes only the comment fields it knows: the FLAC file gets a
// placeholder comment of the right length at open, turned into the channel mask tag
// in place once the file is closed.
const char kMaskPlaceholder[] = "pendrel-mix channel mask follows";  // 32 characters

// A layout beyond what the format implies by the channel count alone.
bool NamesLayout(const OutputFile &out) {
  return !out.speakers.empty() && (out.channels >= 3 || out.speakers != StandardLayout(out.channels));
}

void TagChannelMask(OutputFile &out) {
  char found[1 << 14];
  ssize_t got = pread(out.fd, found, sizeof found, 0);
  std::string head(found, got > 0 ? size_t(got) : 0);
  size_t at = head.find(std::string("comment=") + kMaskPlaceholder);
  if (at == std::string::npos) return;
  char tag[64];
  int n = std::snprintf(tag, sizeof tag, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x%04X", SpeakerMask(out.speakers));
  if (n == int(std::strlen("comment=") + std::strlen(kMaskPlaceholder)))
    (void)!pwrite(out.fd, tag, size_t(n), off_t(at));
}

void CloseStreams(OutputFile &out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  out.spooled = out.unnamed = false;
  if (out.own_stream_fd && out.stream_fd >= 0) close(out.stream_fd);
  out.stream_fd = -1;
  out.own_stream_fd = false;
}

}  // namespace

std::string OutputName(const OutputFile &out) {
  return out.path == "-" ? std::string("standard output") : out.path;
}

bool ChooseOutputFormat(const std::string &path, const std::string &type, SampleFormat format,
                        bool dither, uint32_t channels, uint32_t rate,
                        const std::vector<Speaker> &speakers, OutputFile &out, Failure &failure) {
  out.path = path;
  out.format = format;
  out.channels = channels;
  out.speakers = speakers;
  if (path == "-" && isatty(STDOUT_FILENO))
    return Fail(failure, kExitUsage, "standard output is a terminal: redirect it to a file or a pipe");
  std::string extension = type.empty() ? Extension(path) : type;
  if (extension.empty() && path == "-")
    return Fail(failure, kExitUsage, "standard output needs --type EXT to name its format "
                                     "(wav, flac, ogg, ...)");
  if (extension.empty())
    return Fail(failure, kExitUsage, "output " + path + " has no extension to tell its format "
                                     "(wav, flac, ogg, ... or --type EXT)");
  int major = 0, subtype = 0;
  std::string name;
  if (!FormatOfExtension(extension, major, subtype, name))
    return Fail(failure, kExitUsage, "output " + OutputName(out) +
                                         ": no sound file format is written as ." + extension);
  // A name that says one format while --type says another is a mistake either way.
  int named_major = 0, named_subtype = 0;
  std::string named;
  if (!type.empty() && FormatOfExtension(Extension(path), named_major, named_subtype, named) &&
      (named_major != major || named_subtype != subtype))
    return Fail(failure, kExitUsage, "output " + path + ": --type " + type + " (" + name +
                                         ") and the extension ." + Extension(path) + " (" + named +
                                         ") disagree");
  out.lossy = subtype != 0;
  if (!subtype) subtype = PcmSubtype(major, format);
  // Surround and float WAVs are extensible: the channel mask says which speaker each
  // channel is for (so does a mono or stereo split's of other speakers), and readers
  // expect the extensible header for float.
  if (major == SF_FORMAT_WAV && (channels > 2 || format == SampleFormat::Float || NamesLayout(out)))
    major = SF_FORMAT_WAVEX;
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(channels);
  info.format = major | subtype;
  if (!sf_format_check(&info) && format == SampleFormat::U8 && subtype == SF_FORMAT_PCM_S8) {
    info.format = major | SF_FORMAT_PCM_U8;
  }
  if (!sf_format_check(&info)) {
    // Name what the format refuses: the samples, else the channel count, else the rate.
    SF_INFO probe = info;
    probe.channels = 1;
    probe.samplerate = 48000;
    std::string what = std::string(FormatName(format)) + " samples";
    if (sf_format_check(&probe)) {
      probe.channels = info.channels;
      what = sf_format_check(&probe) ? std::to_string(rate) + " Hz"
                                     : std::to_string(channels) + (channels == 1 ? " channel" : " channels");
    }
    return Fail(failure, kExitUsage, "output " + OutputName(out) + ": " + name + " files cannot hold " + what);
  }
  out.sf_format = info.format;
  out.kind = out.lossy ? name : name + " " + FormatName(format);
  out.quantiser = Quantiser();
  out.quantiser.bits = std::min<uint32_t>(SampleBits(format), 32);
  out.quantiser.dither = dither;
  if (!out.lossy && dither && out.quantiser.bits <= 24) out.kind += " (dithered)";
  out.order.clear();
  if (major == SF_FORMAT_OGG && channels >= 3 && channels <= 8 && speakers == StandardLayout(channels))
    out.order = VorbisOrder(channels);
  return true;
}

bool OpenOutput(OutputFile &out, uint32_t rate, Failure &failure) {
  mode_t mask = umask(0);
  umask(mask);
  mode_t mode = 0666 & ~mask;
  if (out.path == "-") {
    out.stream_fd = STDOUT_FILENO;
  } else {
    out.target = ResolveTarget(out.path);
    struct stat st;
    if (stat(out.target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return OutputError(failure, out, "it is a directory");
      if (!S_ISREG(st.st_mode)) {
        // A pipe or a device takes the file as it is written; nothing to replace.
        out.stream_fd = open(out.target.c_str(), O_WRONLY | O_CLOEXEC);
        if (out.stream_fd < 0) return OutputError(failure, out, std::strerror(errno));
        out.own_stream_fd = true;
      } else if (access(out.target.c_str(), W_OK) != 0 || !(st.st_mode & 0222)) {
        // Renaming over a read-only file would replace what its owner protected.
        return OutputError(failure, out, "the file exists and is read-only; it was left as it is");
      } else {
        mode = st.st_mode & 07777;
      }
    }
  }
  int &fd = out.fd;
  if (out.stream_fd >= 0) {
    fd = SpoolFile();
    out.spooled = true;
    if (fd < 0) {
      std::string why = std::strerror(errno);
      CloseStreams(out);
      return OutputError(failure, out, "no temporary file: " + why);
    }
  } else {
    // A file without a name until it is finished: not even a process killed outright
    // leaves it behind. Where the file system has no such files, a hidden name.
    // (Read and write: the FLAC tag is patched in place at the end.)
    fd = open(Folder(out.target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    out.unnamed = fd >= 0;
    if (fd < 0) {
      std::string temp = PartialPrefix(out.target) + "XXXXXX";
      std::vector<char> name(temp.begin(), temp.end());
      name.push_back('\0');
      fd = mkstemp(name.data());
      if (fd < 0) return OutputError(failure, out, std::strerror(errno));
      out.temp_path = name.data();
    }
    // Both are made private; the mix gets the usual permissions, or those of the
    // file it replaces.
    fchmod(fd, mode);
  }
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(out.channels);
  info.format = out.sf_format;
  // The descriptor stays open past sf_close, for the tag, the copy or the name.
  out.file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (!out.file) {
    std::string why = sf_strerror(nullptr);
    DiscardOutput(out);
    return OutputError(failure, out, why);
  }
  // Formats with a channel map (WAVE's mask, AIFF's and CAF's layout) get the
  // speakers; the others refuse the command and keep their own convention. Layouts
  // libsndfile has no AIFF or CAF tag for get a chunk of their own at the end.
  std::vector<int> map = SndfileChannelMap(out.speakers);
  if (NamesLayout(out))
    sf_command(out.file, SFC_SET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)));
  // FLAC's order by channel count is the standard one; the tag says so to readers
  // that look for it.
  if ((out.sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && NamesLayout(out))
    sf_set_string(out.file, SF_STR_COMMENT, kMaskPlaceholder);
  return true;
}

bool WriteFrames(OutputFile &out, const float *data, uint32_t frames, Failure &failure) {
  size_t samples = size_t(frames) * out.channels;
  if (!out.order.empty()) {
    out.reordered.resize(samples);
    for (size_t f = 0; f < frames; f++)
      for (uint32_t k = 0; k < out.channels; k++)
        out.reordered[f * out.channels + k] = data[f * out.channels + out.order[k]];
    data = out.reordered.data();
  }
  sf_count_t written = 0;
  if (out.lossy || out.format == SampleFormat::Float) {
    written = sf_write_float(out.file, data, sf_count_t(samples));
  } else {
    out.ints.resize(samples);
    Quantise(out.quantiser, data, samples, out.ints.data());
    written = sf_write_int(out.file, out.ints.data(), sf_count_t(samples));
  }
  if (written != sf_count_t(samples)) return OutputError(failure, out, sf_strerror(out.file));
  return true;
}

bool FinishOutput(OutputFile &out, Failure &failure) {
  int error = sf_close(out.file);
  out.file = nullptr;
  if (error != 0) {
    std::string why = sf_error_number(error);
    DiscardOutput(out);
    return OutputError(failure, out, why);
  }
  TagChannelMask(out);
  if (NamesLayout(out)) AddLayoutChunk(out.fd, out.sf_format, SpeakerMask(out.speakers));
  if ((out.sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX) {
    // Extensible channels that form no layout are for no speaker in particular; mono
    // and stereo float need no mask and read best with the plain float header.
    if (out.speakers.empty()) SetWaveMask(out.fd, 0);
    else if (out.format == SampleFormat::Float && !NamesLayout(out)) PlainFloatWave(out.fd);
  }
  if (out.spooled) {
    bool ok = CopySpool(out, failure);
    CloseStreams(out);
    return ok;
  }
  if (out.unnamed && !NameUnnamed(out)) {
    std::string why = std::strerror(errno);
    DiscardOutput(out);
    return OutputError(failure, out, why);
  }
  CloseStreams(out);
  if (rename(out.temp_path.c_str(), out.target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    DiscardOutput(out);
    return OutputError(failure, out, why);
  }
  out.temp_path.clear();
  return true;
}

void DiscardOutput(OutputFile &out) {
  if (out.file) sf_close(out.file);
  out.file = nullptr;
  CloseStreams(out);
  if (!out.temp_path.empty()) unlink(out.temp_path.c_str());
  out.temp_path.clear();
}

}  // namespace mix
