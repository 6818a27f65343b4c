// What pendrel-mix writes into a file besides the samples: channel layouts, dither
// on integer formats, and the standard downmix's levels.
#include "tools/tool_fixture.h"

namespace {

using namespace tooltest;

// The channel mask of a WAVE file's extensible fmt chunk; 0 without one.
uint32_t WaveChannelMask(const std::string &path) {
  std::string bytes = Slurp(path);
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 40) {
      uint16_t tag = 0;
      std::memcpy(&tag, bytes.data() + at + 8, 2);
      uint32_t mask = 0;
      if (tag == 0xFFFE) std::memcpy(&mask, bytes.data() + at + 8 + 20, 4);
      return mask;
    }
    at += 8 + size + (size & 1);
  }
  return 0;
}

// The comments of a FLAC file's VORBIS_COMMENT block.
std::vector<std::string> FlacComments(const std::string &path) {
  std::string bytes = Slurp(path);
  std::vector<std::string> comments;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  for (size_t at = 4; at + 4 <= bytes.size();) {
    uint8_t head = uint8_t(bytes[at]);
    size_t length = (size_t(uint8_t(bytes[at + 1])) << 16) | (size_t(uint8_t(bytes[at + 2])) << 8) |
                    uint8_t(bytes[at + 3]);
    if ((head & 0x7F) == 4) {
      size_t p = at + 4 + 4 + le32(at + 4);  // past the vendor string
      uint32_t count = le32(p);
      p += 4;
      for (uint32_t k = 0; k < count; k++) {
        uint32_t n = le32(p);
        comments.push_back(bytes.substr(p + 4, n));
        p += 4 + n;
      }
    }
    if (head & 0x80) break;
    at += 4 + length;
  }
  return comments;
}

// The bitmap of a CAF or AIFF file's channel layout chunk when it has the bitmap tag;
// 0 without one.
uint32_t LayoutBitmap(const std::string &path) {
  std::string bytes = Slurp(path);
  auto big = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  bool caf = bytes.compare(0, 4, "caff") == 0;
  size_t header = caf ? 12 : 8;
  for (size_t at = caf ? 8 : 12; at + header <= bytes.size();) {
    uint64_t size = big(at + 4, caf ? 8 : 4);
    if (bytes.compare(at, 4, caf ? "chan" : "CHAN") == 0 && size >= 12 && big(at + header, 4) == 0x10000)
      return uint32_t(big(at + header + 4, 4));
    at += header + size + (caf ? 0 : size & 1);
  }
  return 0;
}

std::vector<int> ChannelMap(const std::string &path, int channels) {
  std::vector<int> map(size_t(channels), 0);
  SF_INFO info = {};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  if (!sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)))) map.clear();
  sf_close(f);
  return map;
}

// Each count from 3 to 8 channels gets the standard layout's mask, and libsndfile
// reads the same speakers back; float stereo is extensible too; AIFF and CAF carry
// the layout in their own chunks (as a bitmap where libsndfile has no tag for it),
// FLAC as the channel mask tag.
TEST_F(PendrelMixTest, SurroundFilesCarryTheStandardLayout) {
  enum { L = SF_CHANNEL_MAP_LEFT, R = SF_CHANNEL_MAP_RIGHT, C = SF_CHANNEL_MAP_CENTER,
         LFE = SF_CHANNEL_MAP_LFE, BL = SF_CHANNEL_MAP_REAR_LEFT, BR = SF_CHANNEL_MAP_REAR_RIGHT,
         BC = SF_CHANNEL_MAP_REAR_CENTER, SL = SF_CHANNEL_MAP_SIDE_LEFT, SR = SF_CHANNEL_MAP_SIDE_RIGHT };
  struct Case {
    const char *file, *format;
    int channels;
    uint32_t mask;  // WAVE's channel mask, or FLAC's tag of it; 0: none
    std::vector<int> map;  // as libsndfile reads it back (it reads none from FLAC)
  };
  const Case cases[] = {
      {"out.wav", "16", 3, 0x7, {L, R, C}},
      {"out.wav", "16", 4, 0x33, {L, R, BL, BR}},
      {"out.wav", "24", 5, 0x37, {L, R, C, BL, BR}},
      {"out.wav", "16", 6, 0x3F, {L, R, C, LFE, BL, BR}},
      {"out.wav", "16", 7, 0x70F, {L, R, C, LFE, BC, SL, SR}},
      {"out.wav", "float", 8, 0x63F, {L, R, C, LFE, BL, BR, SL, SR}},
      {"out.aiff", "16", 6, 0, {L, R, C, LFE, BL, BR}},
      {"out.caf", "24", 6, 0, {L, R, C, LFE, BL, BR}},
      {"out.aiff", "16", 7, 0x70F, {}},
      {"out.aiff", "24", 8, 0x63F, {}},
      {"out.caf", "16", 7, 0x70F, {}},
      {"out.caf", "float", 8, 0x63F, {}},
      {"out.flac", "16", 6, 0x3F, {}},
      {"out.flac", "24", 8, 0x63F, {}},
  };
  std::string in = Write("in.wav", 48000, 1, Constant(480, {0.25f}));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.channels) + " channels");
    Outcome r = Mix({"--channels", std::to_string(c.channels), "--format", c.format, "-o", Path(c.file), in});
    ASSERT_EQ(r.code, 0) << r.err;
    bool flac = std::string(c.file).find(".flac") != std::string::npos;
    bool wav = std::string(c.file).find(".wav") != std::string::npos;
    if (c.mask && !wav && !flac) {
      EXPECT_EQ(LayoutBitmap(Path(c.file)), c.mask);
      EXPECT_EQ(Read(Path(c.file)).frames(), 480u);
    }
    if (c.mask && wav) {
      EXPECT_EQ(Read(Path(c.file)).format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
      EXPECT_EQ(WaveChannelMask(Path(c.file)), c.mask);
    }
    if (flac) {
      char tag[64];
      std::snprintf(tag, sizeof tag, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x%04X", c.mask);
      EXPECT_EQ(FlacComments(Path(c.file)), std::vector<std::string>{tag});
      EXPECT_EQ(Read(Path(c.file)).frames(), 480u);
    }
    EXPECT_EQ(ChannelMap(Path(c.file), c.channels), c.map);
  }
}

// A split output names the speakers its map takes from a standard layout where they
// form one (in the mask's order), and none where they do not.
TEST_F(PendrelMixTest, SplitOutputsCarryTheirChannelsLayout) {
  std::string in = Write("in.wav", 48000, 8, Constant(480, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}),
                         SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
  struct Output {
    const char *file, *map;
    uint32_t mask;  // as WAVE's mask or the AIFF or CAF bitmap; 0: none
  };
  const Output outputs[] = {
      {"back.wav", "4,5", 0x30}, {"lfe.wav", "3", 0x8},    {"sides.aiff", "6,7", 0x600},
      {"all.caf", "0,1,2,3,4,5,6,7", 0x63F}, {"out-of-order.wav", "2,0,1", 0},
  };
  std::vector<std::string> args = {"split", in};
  for (const Output &o : outputs) args.insert(args.end(), {"-o", Path(o.file), "--map", o.map});
  Outcome r = Mix(args);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const Output &o : outputs) {
    SCOPED_TRACE(o.file);
    bool wav = std::string(o.file).find(".wav") != std::string::npos;
    EXPECT_EQ(wav ? WaveChannelMask(Path(o.file)) : LayoutBitmap(Path(o.file)), o.mask);
    if (wav) {
      EXPECT_EQ(Read(Path(o.file)).format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    }
  }
}

// Mono and stereo float WAVs have the plain float header with its extension size,
// as sox writes them (and reads them without a warning); surround float is
// extensible.
TEST_F(PendrelMixTest, FloatWavHeaders) {
  std::string in = Write("in.wav", 48000, 1, Constant(480, {0.25f}));
  bool sox = std::system("command -v sox >/dev/null 2>&1") == 0;
  for (int channels : {1, 2, 6}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::string out = Path("out.wav");
    ASSERT_EQ(Mix({"--quiet", "--format", "float", "--channels", std::to_string(channels), "-o", out, in}).code, 0);
    std::string bytes = Slurp(out);
    ASSERT_GT(bytes.size(), 40u);
    uint32_t size = 0;
    uint16_t tag = 0, extension = 0;
    std::memcpy(&size, bytes.data() + 16, 4);
    std::memcpy(&tag, bytes.data() + 20, 2);
    std::memcpy(&extension, bytes.data() + 36, 2);
    EXPECT_EQ(bytes.compare(12, 4, "fmt "), 0);
    EXPECT_EQ(size, channels > 2 ? 40u : 18u);
    EXPECT_EQ(tag, channels > 2 ? 0xFFFE : 3);
    EXPECT_EQ(extension, channels > 2 ? 22 : 0);
    Sound s = Read(out);
    EXPECT_EQ(s.frames(), 480u);
    EXPECT_EQ(s.samples[0], 0.25f);
    if (sox && channels <= 2) {
      Outcome r = Run("sox", {out, "-n"});
      EXPECT_EQ(r.err, "");
    }
  }
}

// Ogg fixes the order of surround channels by their count (front left, centre,
// front right, ...); the mix's channels are written in that order.
TEST_F(PendrelMixTest, OggSurroundInItsOwnOrder) {
  const std::vector<float> frame = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};  // FL FR FC LFE BL BR
  std::string in = Write("in.wav", 48000, 6, Constant(24000, frame));
  Outcome r = Mix({"--channels", "6", "-o", Path("out.ogg"), in});
  ASSERT_EQ(r.code, 0) << r.err;
  Sound s = Read(Path("out.ogg"));
  ASSERT_EQ(s.channels, 6);
  const double expected[] = {0.1, 0.3, 0.2, 0.5, 0.6, 0.4};  // FL C FR RL RR LFE
  for (int ch = 0; ch < 6; ch++) {
    double sum = 0;
    for (size_t i = 8000; i < 16000; i++) sum += s.at(i, ch);
    EXPECT_NEAR(sum / 8000, expected[ch], 0.02) << "channel " << ch;
  }
}

// A sine at -95 dBFS is below half a 16-bit step: rounded alone it becomes a square
// wave, strong in odd harmonics; dithered, its third harmonic is gone into a flat
// noise floor. Digital silence stays exactly silent either way, so a delayed input
// starts on its own sample.
TEST_F(PendrelMixTest, DitherOnIntegerFiles) {
  const double amplitude = std::pow(10.0, -95.0 / 20.0);
  std::string in = Write("quiet.wav", 48000, 1, testkit::Sine(480000, 1, 1000, 48000, amplitude));
  struct Case {
    bool dither;
    double low, high;  // third harmonic against the fundamental, dB
  };
  for (Case c : {Case{true, -200, -40}, Case{false, -20, 0}}) {
    SCOPED_TRACE(c.dither ? "dither" : "no dither");
    std::vector<std::string> args = {"--channels", "1", "-o", Path("out.wav"), in};
    if (!c.dither) args.push_back("--no-dither");
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("WAV 16-bit (dithered)") != std::string::npos, c.dither) << r.out;
    Sound s = Read(Path("out.wav"));
    double fundamental = SineAmplitude(s, 0, 1000, 0), third = SineAmplitude(s, 0, 3000, 0);
    if (c.dither) {
      EXPECT_NEAR(20 * std::log10(fundamental), -95, 0.5);  // rounding alone bends it
    }
    double harmonic = 20 * std::log10(third / fundamental);
    EXPECT_GT(harmonic, c.low);
    EXPECT_LT(harmonic, c.high);
  }

  std::string dc = Write("dc.wav", 48000, 1, Constant(4800, {0.25f}));
  for (const char *format : {"8", "16", "24"}) {
    SCOPED_TRACE(format);
    Outcome r = Mix({"--channels", "1", "--format", format, "--no-end-when-idle", "--length", "0.5",
                     "-o", Path("out.wav"), dc, "--delay", "0.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    Sound s = Read(Path("out.wav"));
    ASSERT_EQ(s.frames(), 24000u);
    for (size_t i = 0; i < s.frames(); i++) {
      bool heard = i >= 4800 && i < 9600;
      if (!heard) ASSERT_EQ(s.samples[i], 0.0f) << "frame " << i;
      else ASSERT_NEAR(s.samples[i], 0.25f, 0.02f) << "frame " << i;
    }
  }
}

// Dither only where rounding is needed: a copy, a channel map, a placement on
// speakers and a split at the input's depth give its samples back bit for bit; a
// gain, two inputs summed, or a smaller depth are dithered; --dither and
// --no-dither overrule the rule either way.
TEST_F(PendrelMixTest, DitherOnlyWhereSamplesNeedRounding) {
  std::vector<float> noise = testkit::Noise(48000, 2, 5, 0.5f);
  std::string in = Write("in.flac", 48000, 2, noise, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string wide = Write("wide.wav", 48000, 2, noise, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  Sound source = Read(in), wide_source = Read(wide);
  std::vector<float> swapped = source.samples, left(source.frames() * 6, 0.0f);
  for (size_t f = 0; f < source.frames(); f++) {
    std::swap(swapped[2 * f], swapped[2 * f + 1]);
    left[6 * f + 4] = left[6 * f + 5] = source.at(f, 0);
  }
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string written;
    const std::vector<float> *exact;  // the samples expected bit for bit; null: dithered
  };
  const std::string out = Path("out.flac");
  const Case cases[] = {
      {"copy", {"-o", out, in}, out, &source.samples},
      {"channel map", {"-o", out, in, "--matrix", "0,1;1,0"}, out, &swapped},
      {"on the rear pair", {"--channels", "6", "-o", out, in, "--matrix", "0,0;0,0;0,0;0,0;1,0;1,0"}, out, &left},
      {"24-bit into 24-bit", {"--format", "24", "-o", Path("out.wav"), wide}, Path("out.wav"), &wide_source.samples},
      {"--no-dither on a gain", {"--no-dither", "-o", out, in, "--gain", "0.5"}, out, nullptr},
      {"gain", {"-o", out, in, "--gain", "0.5"}, out, nullptr},
      {"two inputs summed", {"-o", out, in, in}, out, nullptr},
      {"24-bit into 16-bit", {"-o", out, wide}, out, nullptr},
      {"--dither on a copy", {"--dither", "-o", out, in}, out, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Mix(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    bool dithered = !c.exact && std::string(c.name) != "--no-dither on a gain";
    EXPECT_EQ(r.out.find("(dithered)") != std::string::npos, dithered) << r.out;
    if (!c.exact) continue;
    Sound s = Read(c.written);
    ASSERT_EQ(s.samples.size(), c.exact->size());
    size_t changed = 0;
    for (size_t i = 0; i < s.samples.size(); i++) changed += s.samples[i] != (*c.exact)[i];
    EXPECT_EQ(changed, 0u);
  }

  // A split at the same depth: each output holds its channels bit for bit.
  Outcome r = Mix({"split", in, "-o", Path("a.flac"), "--map", "1", "-o", Path("b.wav"), "--map", "0,1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("(dithered)"), std::string::npos) << r.out;
  EXPECT_EQ(Channel(Read(Path("a.flac")), 0), Channel(source, 1));
  EXPECT_EQ(Read(Path("b.wav")).samples, source.samples);
  r = Mix({"split", wide, "-o", Path("a.wav")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("WAV 16-bit (dithered)"), std::string::npos) << r.out;
}

// Full-scale surround folded into stereo cannot clip: a sine in all six channels at
// once, at -1 dBFS in float and at full scale in 16 bits, comes out at its own level,
// and the summary names the downmix.
TEST_F(PendrelMixTest, DownmixCannotClip) {
  struct Case {
    const char *name;
    double level;  // dBFS
    int format;
    const char *placement;
  };
  const Case cases[] = {
      {"-1 dBFS, no placement", -1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, ""},
      {"-1 dBFS, --downmix", -1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "--downmix"},
      {"full-scale 16-bit", 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double amplitude = std::pow(10.0, c.level / 20.0);
    std::vector<float> mono = testkit::Sine(48000, 1, 997, 48000, amplitude), six;
    for (float v : mono) six.insert(six.end(), 6, v);
    std::string in = Write("six.wav", 48000, 6, six, c.format);
    std::vector<std::string> args = {"-o", Path("out.wav"), in};
    if (*c.placement) args.push_back(c.placement);
    Outcome r = Mix(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("standard downmix 5.1 to stereo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no clipping"), std::string::npos) << r.out;
    Sound s = Read(Path("out.wav"));
    for (int ch = 0; ch < 2; ch++) EXPECT_NEAR(SineAmplitude(s, ch, 997, 0), amplitude, 1e-3);
  }
}

}  // namespace
