#include <vel_util/vel_misc.h>

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "vel_misc_priv.h"

namespace {

// Reflected CRC-32 taken one bit at a time, without tables. With len 0 the two inversions cancel
// and the result is 0, the value also expected from ve_crc for a null pointer.
uint32_t bitwise_crc(const unsigned char *data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(ve_crc(reinterpret_cast<const unsigned char *>("123456789"), 9),
            0xCBF43926u);
  EXPECT_EQ(ve_crc(nullptr, 0), 0u);
  // Bytes after a NUL count when len covers them.
  const unsigned char with_nul[] = {'a', 0, 'b'};
  // If the checksum stopped at the NUL, both calls would cover just 'a' and agree.
  EXPECT_NE(ve_crc(with_nul, 3), ve_crc(with_nul, 1));
  EXPECT_EQ(ve_crc(with_nul, 3), bitwise_crc(with_nul, 3));
}

TEST(Crc, AgreesWithBitwiseReferenceAtEveryLengthAndAlignment) {
  std::vector<unsigned char> data(300);
  uint32_t seed = 12345;
  for (auto &b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  // Lengths step by 7, which shares no factor with 8, so they leave every remainder modulo 8; at
  // offset 0 they run from 0 to 294.
  for (size_t offset = 0; offset < 8; offset++)
    for (size_t len = 0; len + offset <= data.size(); len += 7) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
      ASSERT_EQ(ve_crc(data.data() + offset, static_cast<unsigned>(len)),
                bitwise_crc(data.data() + offset, len));
    }
}

// The carry-less multiply kernel against the tables, from every alignment,
// at every length across several 64-byte steps and their 16-byte tails, from
// the initial register and from one left by earlier bytes.
TEST(Crc, CarrylessKernelAgreesWithTables) {
  if (!vel_crc_clmul_available())
    GTEST_SKIP() << "no carry-less multiply on this processor";
  std::vector<unsigned char> data(1100);
  uint32_t seed = 777;
  for (auto &b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  for (uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u})
    for (size_t offset = 0; offset < 16; offset++)
      for (size_t len = 0; len + offset <= data.size(); len++) {
        const unsigned char *p = data.data() + offset;
        uint32_t want = vel_crc_update_tables(start, p, len);
        uint32_t got = vel_crc_update_clmul(start, p, len);
        if (got != want)
          FAIL() << "start " << start << " offset " << offset << " len " << len
                 << ": got " << got << " want " << want;
      }
  // A buffer longer than any cache, whole.
  std::vector<unsigned char> big(3 << 20);
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  EXPECT_EQ(vel_crc_update_clmul(0xFFFFFFFFu, big.data(), big.size()),
            vel_crc_update_tables(0xFFFFFFFFu, big.data(), big.size()));
}

TEST(PythonStringHash, CheckValues) {
  struct Row {
    const char *text;
    uint32_t want;
  } rows[] = {
      {"", 0x00000000u},
      {"a", 0xE40DB1E0u},
      {"abc", 0xA093D0A3u},
      {"123456789", 0xAB6B8838u},
      {"\xE9", 0xAF7A0268u},
      // The raw hash of this text is 0xFFFFFFFF, which is never returned.
      {"{>Q0v", 0xFFFFFFFEu},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(python_string_hash(row.text), row.want);
  }
}

TEST(Streams, LittleEndianLayout) {
  unsigned char buf[8] = {};
  EXPECT_EQ(ve_stream4(buf, 0x11223344u), buf + 4);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4),
            (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));
  uint32_t v4 = 0;
  EXPECT_EQ(ve_unstream4(&v4, buf), buf + 4);
  EXPECT_EQ(v4, 0x11223344u);

  EXPECT_EQ(ve_stream2(buf, 0xABCD), buf + 2);
  EXPECT_EQ(buf[0], 0xCD);
  EXPECT_EQ(buf[1], 0xAB);
  uint16_t v2 = 0;
  EXPECT_EQ(ve_unstream2(&v2, buf), buf + 2);
  EXPECT_EQ(v2, 0xABCD);

  const unsigned char high[] = {0xFF, 0xFE, 0x80, 0x81};
  // The comma operator finishes the call before v4 is read. Each byte has its top bit set, so one
  // widened as a signed value would spill ones into the bytes above it.
  EXPECT_EQ(*(ve_unstream4(&v4, high), &v4), 0x8180FEFFu);
}

TEST(Streams, Strings) {
  unsigned char buf[300] = {};
  EXPECT_EQ(ve_stream_str(buf, "", 0), buf + 1);
  EXPECT_EQ(buf[0], 0);

  EXPECT_EQ(ve_stream_str(buf, "he\0lo", 5), buf + 6);
  char out[10];
  EXPECT_EQ(ve_unstream_str(out, sizeof out, buf), buf + 6);
  EXPECT_EQ(std::string(out, 5), std::string("he\0lo", 5));
  EXPECT_EQ(out[5], '\0');

  ve_stream_str(buf, "hello", 5);
  char small[4];
  EXPECT_EQ(ve_unstream_str(small, sizeof small, buf), buf + 6);
  EXPECT_STREQ(small, "hel");

  std::string long_text(300, 'z');
  testing::internal::CaptureStderr();
  EXPECT_EQ(ve_stream_str(buf, long_text.c_str(), 300), buf + 256);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(buf[255], 'z');
  EXPECT_EQ(warning.substr(17), "WARNING: calling ve_stream_str with l>255\n");

  // Up to 255 bytes go whole and without a word; one more is cut and warned.
  for (int len : {254, 255, 256}) {
    SCOPED_TRACE(::testing::Message() << len << " bytes");
    std::string text(static_cast<size_t>(len), 'y');
    unsigned char out_buf[300] = {};
    testing::internal::CaptureStderr();
    unsigned char *end = ve_stream_str(out_buf, text.c_str(), len);
    bool warned = !testing::internal::GetCapturedStderr().empty();
    int kept = len > 255 ? 255 : len;
    EXPECT_EQ(end, out_buf + 1 + kept);
    EXPECT_EQ(out_buf[0], kept);
    EXPECT_EQ(out_buf[kept], 'y');
    EXPECT_EQ(out_buf[kept + 1], 0);
    EXPECT_EQ(warned, len > 255);
  }
}

TEST(Time, TimefIsTheClockWithMicroseconds) {
  // time() drops the fraction of the second, so the upper bound needs more than one second of
  // slack.
  double before = static_cast<double>(time(nullptr));
  double now = ve_timef();
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, before + 2);
}

}  // namespace
