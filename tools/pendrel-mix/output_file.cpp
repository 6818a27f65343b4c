// The output file: format from the extension, written aside, renamed at the end.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace mix {

namespace {

std::string Extension(const std::string &path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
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
    case SampleFormat::Float:
      return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_PCM_16;
}

}  // namespace

bool ChooseOutputFormat(const std::string &path, SampleFormat format, uint32_t channels,
                        uint32_t rate, OutputFile &out, Failure &failure) {
  out.path = path;
  out.format = format;
  out.channels = channels;
  std::string extension = Extension(path);
  if (extension.empty())
    return Fail(failure, kExitUsage, "output " + path + " has no extension to tell its format "
                                     "(wav, flac, ogg, ...)");
  int major = 0, subtype = 0;
  std::string name;
  for (const Alias &alias : kAliases) {
    if (strcasecmp(alias.extension, extension.c_str()) == 0) {
      major = alias.major;
      subtype = alias.subtype;
      name = alias.name;
    }
  }
  if (!major && !MajorFromLibrary(extension, major, name))
    return Fail(failure, kExitUsage, "output " + path + ": no sound file format is written as ." +
                                     extension);
  bool lossy = subtype != 0;
  if (!subtype) subtype = PcmSubtype(major, format);
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(channels);
  info.format = major | subtype;
  if (!sf_format_check(&info) && format == SampleFormat::U8 && subtype == SF_FORMAT_PCM_S8) {
    info.format = major | SF_FORMAT_PCM_U8;
  }
  if (!sf_format_check(&info))
    return Fail(failure, kExitUsage, "output " + path + ": " + name + " files cannot hold " +
                                     (lossy ? std::string("") : std::string(FormatName(format)) + " samples, ") +
                                     std::to_string(channels) + " channels at " +
                                     std::to_string(rate) + " Hz");
  out.sf_format = info.format;
  out.kind = lossy ? name : name + " " + FormatName(format);
  return true;
}

bool OpenOutput(OutputFile &out, uint32_t rate, Failure &failure) {
  struct stat st;
  if (stat(out.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Fail(failure, kExitOutput, "cannot write " + out.path + ": it is a directory");
  size_t slash = out.path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : out.path.substr(0, slash);
  std::string base = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  std::string temp = (dir.empty() ? "" : dir) + "/." + base + ".partial-XXXXXX";
  if (slash == 0) temp = "/." + base + ".partial-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return Fail(failure, kExitOutput, "cannot write " + out.path + ": " + std::strerror(errno));
  out.temp_path = name.data();
  // mkstemp makes the file private; the mix gets the usual permissions.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  SF_INFO info = {};
  info.samplerate = int(rate);
  info.channels = int(out.channels);
  info.format = out.sf_format;
  out.file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!out.file) {
    std::string why = sf_strerror(nullptr);
    close(fd);
    DiscardOutput(out);
    return Fail(failure, kExitOutput, "cannot write " + out.path + ": " + why);
  }
  return true;
}

bool WriteFrames(OutputFile &out, const void *data, uint32_t frames, Failure &failure) {
  sf_count_t samples = sf_count_t(frames) * out.channels, written = 0;
  switch (out.format) {
    case SampleFormat::U8: {
      const uint8_t *in = static_cast<const uint8_t *>(data);
      out.convert.resize(size_t(samples));
      for (sf_count_t i = 0; i < samples; i++) out.convert[size_t(i)] = short((int(in[i]) - 128) * 256);
      written = sf_write_short(out.file, out.convert.data(), samples);
      break;
    }
    case SampleFormat::S16:
      written = sf_write_short(out.file, static_cast<const short *>(data), samples);
      break;
    case SampleFormat::Float:
      written = sf_write_float(out.file, static_cast<const float *>(data), samples);
      break;
  }
  if (written != samples)
    return Fail(failure, kExitOutput, "cannot write " + out.path + ": " + sf_strerror(out.file));
  return true;
}

bool FinishOutput(OutputFile &out, Failure &failure) {
  int error = sf_close(out.file);
  out.file = nullptr;
  if (error != 0) {
    std::string why = sf_error_number(error);
    DiscardOutput(out);
    return Fail(failure, kExitOutput, "cannot write " + out.path + ": " + why);
  }
  if (rename(out.temp_path.c_str(), out.path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    DiscardOutput(out);
    return Fail(failure, kExitOutput, "cannot write " + out.path + ": " + why);
  }
  out.temp_path.clear();
  return true;
}

void DiscardOutput(OutputFile &out) {
  if (out.file) sf_close(out.file);
  out.file = nullptr;
  if (!out.temp_path.empty()) unlink(out.temp_path.c_str());
  out.temp_path.clear();
}

}  // namespace mix
