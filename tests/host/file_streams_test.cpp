// File streams: a WAV file decoded into each sample format, and the files that
// cannot be streamed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/testkit.h"

namespace {

class FileStreams : public testkit::HostTest {};

void Put16(std::string &out, uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); }
void Put32(std::string &out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}

// A 16-bit PCM WAV file, written byte by byte so that the reader is checked against
// the format itself.
std::string WriteWav(const std::string &name, const std::vector<int16_t> &samples, uint32_t rate, uint16_t chans) {
  std::string body;
  for (int16_t s : samples) Put16(body, uint16_t(s));
  std::string file = "RIFF";
  Put32(file, uint32_t(36 + body.size()));
  file += "WAVEfmt ";
  Put32(file, 16);
  Put16(file, 1);  // PCM
  Put16(file, chans);
  Put32(file, rate);
  Put32(file, rate * chans * 2);
  Put16(file, uint16_t(chans * 2));
  Put16(file, 16);
  file += "data";
  Put32(file, uint32_t(body.size()));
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

}  // namespace
