/*
 * Checks that a copy of codec data owns its own bytes and that the chroma extent rounds up. The
 * first two tests count live blocks, or make an allocation fail, by the tag in kTag, so they
 * depend on the blocks being allocated under exactly that tag. The AudioMetadata test expects the
 * same copy rules from its array of codec entries.
 */
#include "media/Metadata.h"

#include <gtest/gtest.h>

#include <cstring>

#include "HostScopes.h"

namespace {

constexpr const char* kTag = "CodecInitializationData/data";

TEST(CodecInitializationData, CopyIsDeepAndReplacesTheOldBlock) {
  const unsigned char a[] = {1, 2, 3}, b[] = {9, 8};
  {
    // The inner scope ends the lives of these entries before the last count, so a block their
    // destructors kept would show there.
    CodecInitializationData first, second;
    ASSERT_TRUE(first.Assign(a, 3));
    ASSERT_TRUE(second.Assign(b, 2));
    EXPECT_EQ(vptest::LiveBlocks(kTag), 2u);
    second = first;
    EXPECT_EQ(vptest::LiveBlocks(kTag), 2u);  // b's block went back
    ASSERT_EQ(second.size, 3u);
    EXPECT_NE(second.data, first.data);
    EXPECT_EQ(std::memcmp(second.data, a, 3), 0);
    second = second;  // self-assignment keeps the bytes
    EXPECT_EQ(std::memcmp(second.data, a, 3), 0);
    CodecInitializationData empty;
    second = empty;  // from an empty entry: released
    EXPECT_EQ(second.data, nullptr);
    EXPECT_EQ(second.size, 0u);
  }
  EXPECT_EQ(vptest::LiveBlocks(kTag), 0u);
}

TEST(CodecInitializationData, CopyThatCannotAllocateIsEmptyNotASizeWithoutBytes) {
  const unsigned char a[] = {1, 2, 3};
  CodecInitializationData source;
  ASSERT_TRUE(source.Assign(a, 3));
  // Armed only after Assign, which allocates under the same tag and would otherwise fail first.
  vptest::ScopedAllocationFailure failure(kTag);
  CodecInitializationData copy(source);
  EXPECT_EQ(copy.data, nullptr);
  EXPECT_EQ(copy.size, 0u);
}

TEST(AudioMetadata, CopyCarriesScalarsAndEveryCodecBlock) {
  AudioMetadata original;
  original.codec = AudioCodec::Vorbis;
  original.channels = 2;
  original.bitsPerSample = 16;
  original.sampleRate = 44100;
  const unsigned char headers[3][2] = {{1, 1}, {2, 2}, {3, 3}};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(original.codecData[i].Assign(headers[i], 2));  // third left empty
  AudioMetadata copy;
  ASSERT_TRUE(copy.codecData[2].Assign(headers[2], 2));  // replaced by the empty entry
  copy = original;
  EXPECT_EQ(copy.codec, AudioCodec::Vorbis);
  EXPECT_EQ(copy.channels, 2u);
  EXPECT_EQ(copy.bitsPerSample, 16u);
  EXPECT_EQ(copy.sampleRate, 44100u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(copy.codecData[i].size, 2u);
    EXPECT_NE(copy.codecData[i].data, original.codecData[i].data);
    EXPECT_EQ(copy.codecData[i].data[0], headers[i][0]);
  }
  EXPECT_EQ(copy.codecData[2].data, nullptr);
}

TEST(VpxYuvFrame, ChromaExtentRoundsUpForOddSizes) {
  struct Case {
    uint32_t luma, shift, chroma;
  };
  // With shift 1, a luma extent of 3 gives (3 + 1) >> 1 = 2. The largest value tests for overflow:
  // 4294967295 + 1 wraps to 0 in 32 bits, but 2147483648 is expected.
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {2, 1, 1}, {3, 1, 2}, {64, 1, 32}, {7, 0, 7}, {4294967295u, 1, 2147483648u}};
  for (const Case& c : cases) EXPECT_EQ(VpxYuvFrame::ChromaExtent(c.luma, c.shift), c.chroma) << c.luma;
}

}  // namespace
