// File streams: a WAV file decoded into each sample format, and the files that
// cannot be streamed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/testkit.h"

#ifdef PENDREL_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace {

class FileStreams : public testkit::HostTest {};

void Put16(std::string &out, uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); }
void Put32(std::string &out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}

std::string WavHeader(uint32_t data_bytes, uint32_t rate, uint16_t chans) {
  std::string file = "RIFF";
  Put32(file, 36 + data_bytes);
  file += "WAVEfmt ";
  Put32(file, 16);
  Put16(file, 1);  // PCM
  Put16(file, chans);
  Put32(file, rate);
  Put32(file, rate * chans * 2);
  Put16(file, uint16_t(chans * 2));
  Put16(file, 16);
  file += "data";
  Put32(file, data_bytes);
  return file;
}

// A 16-bit PCM WAV file, written byte by byte so that the reader is checked against
// the format itself.
std::string WriteWav(const std::string &name, const std::vector<int16_t> &samples, uint32_t rate, uint16_t chans) {
  std::string body;
  for (int16_t s : samples) Put16(body, uint16_t(s));
  std::string file = WavHeader(uint32_t(body.size()), rate, chans);
  file += body;
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

TEST_F(FileStreams, WavDecodesToEachFormat) {
  // Multiples of 256 convert exactly to 8-bit and float.
  std::vector<int16_t> samples;
  for (int i = 0; i < 200; i++) samples.push_back(int16_t((i % 64 - 32) * 256 * (i % 2 ? 1 : -1)));
  std::string path = WriteWav("host_file_streams.wav", samples, 22050, 2);

  uint32_t s16 = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE);
  if (!s16 && ORFA_ErrorGetCode() == ORFA_ERROR_NOTAVAIL) GTEST_SKIP() << "built without file support";
  ASSERT_NE(s16, 0u) << ORFA_ErrorGetCode();
  ORFA_CHANNELINFO info;
  ASSERT_TRUE(ORFA_ChannelGetInfo(s16, &info));
  EXPECT_EQ(info.rate, 22050u);
  EXPECT_EQ(info.chans, 2u);
  EXPECT_EQ(info.ctype, uint32_t(ORFA_CTYPE_STREAM_FILE));
  EXPECT_EQ(ORFA_ChannelGetLength(s16, ORFA_POS_FRAME), 100u);
  EXPECT_EQ(testkit::Pull16(s16, 100, 2), samples);
  // Seekable like a memory stream.
  ASSERT_TRUE(ORFA_ChannelSetPosition(s16, 90, ORFA_POS_FRAME));
  EXPECT_EQ(testkit::Pull16(s16, 50, 2), std::vector<int16_t>(samples.begin() + 180, samples.end()));

  uint32_t sf = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  uint32_t s8 = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE | ORFA_SAMPLE_8BITS);
  ASSERT_NE(sf, 0u);
  ASSERT_NE(s8, 0u);
  std::vector<float> floats = testkit::PullFloats(sf, 100, 2);
  std::vector<uint8_t> bytes = testkit::PullBytes(s8, 200);
  ASSERT_EQ(floats.size(), samples.size());
  ASSERT_EQ(bytes.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(floats[i], samples[i] / 32768.0f);
    EXPECT_EQ(bytes[i], uint8_t(samples[i] / 256 + 128));
  }
}

TEST_F(FileStreams, MissingAndUnreadableFiles) {
  std::string text = ::testing::TempDir() + "host_file_streams.txt";
  std::ofstream(text) << "not a sound at all\n";
  std::string empty_wav = WriteWav("host_file_streams_short.wav", {}, 8000, 1);
  uint32_t probe = ORFA_StreamCreateFile(empty_wav.c_str(), ORFA_STREAM_DECODE);
  if (!probe && ORFA_ErrorGetCode() == ORFA_ERROR_NOTAVAIL) GTEST_SKIP() << "built without file support";
  // An empty but well-formed file is a stream that has ended.
  ASSERT_NE(probe, 0u);
  EXPECT_EQ(ORFA_ChannelGetData(probe, nullptr, 0), ORFA_FAIL32);

  struct Row {
    const char *name;
    std::string path;
    int error;
  } rows[] = {
      {"missing", ::testing::TempDir() + "no_such_file.wav", ORFA_ERROR_FILEOPEN},
      {"a folder", ::testing::TempDir(), ORFA_ERROR_FILEOPEN},
      {"text", text, ORFA_ERROR_FILEFORM},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ORFA_StreamCreateFile(r.path.c_str(), ORFA_STREAM_DECODE), 0u);
    EXPECT_EQ(ORFA_ErrorGetCode(), r.error);
  }
  EXPECT_EQ(ORFA_StreamCreateFile(nullptr, 0), 0u);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
}

// Resident memory of this process in kB.
long ResidentKb() {
  FILE *status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

TEST_F(FileStreams, LongFileIsDecodedAsItIsRead) {
  // 20 minutes of 48 kHz stereo: a counter in the first and last 1000 frames, the
  // middle left as a hole in the file (silence, no disk space).
  const uint32_t rate = 48000, chans = 2, marked = 1000;
  const uint64_t frames = uint64_t(rate) * 60 * 20;
  std::vector<int16_t> head(marked * chans), tail(marked * chans);
  for (uint32_t i = 0; i < marked * chans; i++) {
    head[i] = int16_t(i + 1);
    tail[i] = int16_t(-int(i) - 1);
  }
  // Named for this process: other builds' runs of this test may write theirs meanwhile.
  std::string path = ::testing::TempDir() + "host_file_streams_long_" + std::to_string(::getpid()) + ".wav";
  std::string header = WavHeader(uint32_t(frames * chans * 2), rate, chans);
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  off_t tail_at = off_t(header.size() + (frames - marked) * chans * 2);
  bool written = ::write(fd, header.data(), header.size()) == ssize_t(header.size()) &&
                 ::write(fd, head.data(), head.size() * 2) == ssize_t(head.size() * 2) &&
                 ::pwrite(fd, tail.data(), tail.size() * 2, tail_at) == ssize_t(tail.size() * 2);
  ::close(fd);
  ASSERT_TRUE(written);

  // Opening it and reading it through grow memory by no more than a small fixed
  // amount (decoded whole, it would take 230 MB).
  long before = ResidentKb(), peak = before;
  uint32_t s = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE | ORFA_SAMPLE_LOOP);
  if (!s && ORFA_ErrorGetCode() == ORFA_ERROR_NOTAVAIL) GTEST_SKIP() << "built without file support";
  ASSERT_NE(s, 0u) << ORFA_ErrorGetCode();
  EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_FRAME), frames);
  EXPECT_EQ(testkit::Pull16(s, marked, chans), head);

  std::vector<uint8_t> block(256 * 1024);
  uint64_t bytes = marked * chans * 2;
  for (int reads = 0; bytes < frames * chans * 2 - tail.size() * 2; reads++) {
    uint64_t want = std::min<uint64_t>(block.size(), frames * chans * 2 - tail.size() * 2 - bytes);
    uint32_t got = ORFA_ChannelGetData(s, block.data(), uint32_t(want));
    ASSERT_EQ(got, want) << "at byte " << bytes;
    bytes += got;
    if (reads % 64 == 0) peak = std::max(peak, ResidentKb());
  }
  EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew from " << before << " kB to " << peak << " kB";
  // The end arrives in order, then the loop starts over from the first frame.
  EXPECT_EQ(testkit::Pull16(s, marked, chans), tail);
  EXPECT_EQ(testkit::Pull16(s, 3, chans), std::vector<int16_t>(head.begin(), head.begin() + 6));
  // Seeking back and forth in the long file lands on the right frames.
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, frames - marked, ORFA_POS_FRAME));
  EXPECT_EQ(testkit::Pull16(s, marked, chans), tail);
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, 500, ORFA_POS_FRAME));
  EXPECT_EQ(testkit::Pull16(s, 2, chans), std::vector<int16_t>(head.begin() + 1000, head.begin() + 1004));
  ORFA_StreamFree(s);
  std::remove(path.c_str());
}

TEST_F(FileStreams, FileCutShortEndsWhereItsDataEnds) {
  // The header claims 100 frames; only 40 are there.
  std::vector<int16_t> samples(40);
  for (int i = 0; i < 40; i++) samples[i] = int16_t(100 * i);
  std::string path = ::testing::TempDir() + "host_file_streams_cut_" + std::to_string(::getpid()) + ".wav";
  std::string body(reinterpret_cast<const char *>(samples.data()), samples.size() * 2);
  std::ofstream(path, std::ios::binary) << WavHeader(200, 8000, 1) << body;
  uint32_t s = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE);
  if (!s && ORFA_ErrorGetCode() == ORFA_ERROR_NOTAVAIL) GTEST_SKIP() << "built without file support";
  ASSERT_NE(s, 0u);
  uint32_t result = 0;
  EXPECT_EQ(testkit::Pull16(s, 100, 1, &result), samples);
  EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_FRAME), 40u);
  EXPECT_EQ(ORFA_ChannelGetData(s, samples.data(), 2), ORFA_FAIL32);
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ENDED);
  ORFA_StreamFree(s);
  std::remove(path.c_str());
}

#ifdef PENDREL_HAVE_SNDFILE
// A 16-bit FLAC file of noise (incompressible, so its frames are spread evenly).
std::string WriteFlac(const std::string &name, uint32_t frames, uint32_t chans) {
  std::string path = ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".flac";
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = int(chans);
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return "";
  std::vector<float> noise = testkit::Noise(frames, chans, 11, 0.5f);
  sf_writef_float(file, noise.data(), frames);
  sf_close(file);
  return path;
}

std::vector<float> PullFile(const std::string &path, uint32_t frames, uint32_t chans, uint32_t *handle = nullptr) {
  uint32_t s = ORFA_StreamCreateFile(path.c_str(), ORFA_STREAM_DECODE | ORFA_SAMPLE_FLOAT);
  EXPECT_NE(s, 0u) << ORFA_ErrorGetCode();
  std::vector<float> out = testkit::PullFloats(s, frames, chans);
  if (handle) *handle = s;
  else ORFA_StreamFree(s);
  return out;
}

// A damaged frame in the middle of a file is skipped and heard as silence of its length:
// what follows keeps its time and the loss is counted. A file cut short ends where its
// data ends, with the frames it never delivered counted.
TEST_F(FileStreams, DamagedAndCutFilesAreCountedNotEndedEarly) {
  const uint32_t frames = 88200, chans = 2;
  std::string path = WriteFlac("host_file_streams_flac", frames, chans);
  ASSERT_FALSE(path.empty());
  std::vector<float> whole = PullFile(path, frames, chans);
  ASSERT_EQ(whole.size(), size_t(frames) * chans);

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string damaged_path = path + ".damaged.flac", cut_path = path + ".cut.flac";
  std::string damaged = bytes;
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 200; i++) damaged[i] = char(damaged[i] ^ 0x5a);
  std::ofstream(damaged_path, std::ios::binary) << damaged;
  std::ofstream(cut_path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

  uint32_t s = 0;
  std::vector<float> got = PullFile(damaged_path, frames, chans, &s);
  ASSERT_EQ(got.size(), whole.size()) << "the damaged file ended early";
  EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_FRAME), frames);
  // Every frame that differs is silence, and they form the one stretch counted.
  uint64_t first = frames, last = 0, differing = 0;
  for (uint32_t f = 0; f < frames; f++) {
    bool same = std::memcmp(&got[size_t(f) * chans], &whole[size_t(f) * chans], chans * 4) == 0;
    if (same) continue;
    differing++;
    first = std::min<uint64_t>(first, f);
    last = f;
    for (uint32_t c = 0; c < chans; c++) ASSERT_EQ(got[size_t(f) * chans + c], 0.0f) << "frame " << f;
  }
  ORFA_DECODELOSS loss{};
  ASSERT_TRUE(ORFA_StreamGetDecodeLoss(s, &loss));
  EXPECT_GT(loss.skipped, 0u);
  EXPECT_LE(loss.skipped, 2u * 4096) << "more than the damaged frames was skipped";
  EXPECT_EQ(loss.stretches, 1u);
  EXPECT_EQ(loss.missing, 0u);
  EXPECT_GE(loss.skipped, differing);
  EXPECT_LE(last + 1 - first, loss.skipped);
  // Reading the damage again (seeking into it, and from before it) counts nothing more
  // and gives the same frames.
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, first + 1, ORFA_POS_FRAME));
  std::vector<float> again = testkit::PullFloats(s, frames - uint32_t(first) - 1, chans);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), got.begin() + (first + 1) * chans));
  ASSERT_TRUE(ORFA_ChannelSetPosition(s, 0, ORFA_POS_FRAME));
  EXPECT_EQ(testkit::PullFloats(s, frames, chans), got);
  ASSERT_TRUE(ORFA_StreamGetDecodeLoss(s, &loss));
  EXPECT_EQ(loss.stretches, 1u);
  ORFA_StreamFree(s);

  got = PullFile(cut_path, frames, chans, &s);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), whole.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
  ASSERT_TRUE(ORFA_StreamGetDecodeLoss(s, &loss));
  EXPECT_EQ(loss.skipped, 0u);
  EXPECT_EQ(loss.missing, frames - got.size() / chans);
  EXPECT_EQ(ORFA_ChannelGetLength(s, ORFA_POS_FRAME), got.size() / chans);
  ORFA_StreamFree(s);

  // Not a file stream, or no record to fill in.
  std::vector<int16_t> pcm(8);
  uint32_t memory = ORFA_StreamCreateMemory(pcm.data(), 16, 8000, 1, ORFA_STREAM_DECODE);
  EXPECT_FALSE(ORFA_StreamGetDecodeLoss(memory, &loss));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_HANDLE);
  ORFA_StreamFree(memory);
  got = PullFile(path, 1, chans, &s);
  EXPECT_FALSE(ORFA_StreamGetDecodeLoss(s, nullptr));
  EXPECT_EQ(ORFA_ErrorGetCode(), ORFA_ERROR_ILLPARAM);
  ORFA_StreamFree(s);
  for (const std::string &p : {path, damaged_path, cut_path}) std::remove(p.c_str());
}
#endif

}  // namespace
