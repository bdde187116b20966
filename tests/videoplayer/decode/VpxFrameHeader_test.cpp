/*
 * Builds VP8 and VP9 frame headers bit by bit and checks the picture sizes read back from them,
 * then checks the same reader on stored encoder output and the tile column reader on streams
 * ffmpeg encodes during the run. The frame builders return plain byte buffers, which a superframe
 * can join, and Peek turns the reader's result into a list that compares directly with the
 * expected sizes. The last test covers the size limit, whose current value is shared by the
 * process, so it ends with the default values back in force.
 */
#include "decode/VpxFrameHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "IvfFrames.h"
#include "decode/PictureSizeLimit.h"

namespace {

using vptest::Bytes;
using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

// Only the first count entries are copied, in the order reported, so a header that declares no
// size compares equal to an empty list.
Sizes Peek(VideoCodec codec, const Bytes& data) {
  const DeclaredPictureSizes declared = PeekPictureSizes(codec, data.data(), data.size());
  Sizes out;
  for (uint32_t i = 0; i < declared.count; ++i) out.emplace_back(declared.sizes[i].width, declared.sizes[i].height);
  return out;
}

// Writes header fields most significant bit first, as the codecs read them.
class Bits {
 public:
  // A zero byte is appended whenever m_used reaches a byte boundary, so only one bits need
  // writing. On an empty buffer Put(2, 2) sets 0x80 for the first bit, skips the second and leaves
  // m_used at 2. Bits of value above count are dropped.
  Bits& Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (m_used % 8 == 0) m_bytes.push_back(0);
      if ((value >> i) & 1) m_bytes.back() |= static_cast<unsigned char>(0x80 >> (m_used % 8));
      ++m_used;
    }
    return *this;
  }
  // Compressed data the header reader never reaches.
  Bytes Done() {
    // Works on a copy, so the builder keeps its bits. Unused low bits of the last header byte stay
    // zero and the filler starts on the next whole byte.
    Bytes out = m_bytes;
    out.insert(out.end(), 16, 0x55);
    return out;
  }

 private:
  Bytes m_bytes;
  size_t m_used = 0;
};

// InterReferenceSize and ShowExisting write no size, so their width and height arguments are
// ignored and the tests pass 0.
enum class Vp9Kind { Key, IntraOnly, InterOwnSize, InterReferenceSize, ShowExisting };

// The uncompressed header of one VP9 frame, as far as its size.
Bytes Vp9Frame(Vp9Kind kind, uint32_t profile, uint32_t width, uint32_t height) {
  Bits b;
  // The two-bit frame marker comes first, then the profile with its low bit first: profile 2 is
  // written as 0, 1. A shown profile 0 keyframe therefore starts with the byte 0x82.
  b.Put(2, 2).Put(profile & 1, 1).Put(profile >> 1, 1);
  // Profile 3 alone has a reserved zero bit here, which moves every later field by one bit.
  if (profile == 3) b.Put(0, 1);
  if (kind == Vp9Kind::ShowExisting) return b.Put(1, 1).Put(5, 3).Done();
  b.Put(0, 1);                                      // show_existing_frame
  b.Put(kind == Vp9Kind::Key ? 0 : 1, 1);           // frame type
  // The intra-only flag is present only in a frame that is not shown. Hiding the intra-only frame
  // makes room for that flag below, and the shown inter frames go straight on to the reset bits.
  b.Put(kind == Vp9Kind::IntraOnly ? 0 : 1, 1);     // show frame
  b.Put(0, 1);                                      // error resilient
  // The bit depth flag exists only from profile 2 up, and the subsampling and reserved bits only
  // in profiles 1 and 3, so the size starts at a different bit offset in different profiles.
  auto colour = [&] {
    if (profile >= 2) b.Put(1, 1);
    b.Put(2, 3).Put(0, 1);                    // colour space, range
    if (profile == 1 || profile == 3) b.Put(0, 1).Put(0, 1).Put(0, 1);  // 4:4:4
  };
  // Sizes are stored minus one in 16 bits, so 65536 is written as 65535. A width or height of 0
  // must not reach this point.
  auto size = [&] { b.Put(width - 1, 16).Put(height - 1, 16).Put(0, 1); };  // then: render size as frame size
  if (kind == Vp9Kind::Key) {
    b.Put(0x49, 8).Put(0x83, 8).Put(0x42, 8);
    colour();
    size();
    return b.Done();
  }
  if (kind == Vp9Kind::IntraOnly) {
    b.Put(1, 1).Put(0, 2);  // intra only, reset frame context
    b.Put(0x49, 8).Put(0x83, 8).Put(0x42, 8);
    // An intra-only frame of profile 0 has no colour fields, because 8-bit 4:2:0 is implied.
    if (profile > 0) colour();
    b.Put(0x01, 8);  // refresh frame flags
    size();
    return b.Done();
  }
  b.Put(0, 2).Put(0x01, 8);                         // reset frame context, refresh frame flags
  for (int i = 0; i < 3; ++i) b.Put(i, 3).Put(0, 1);  // reference index, sign bias
  // One flag per reference asks whether to take its size, and the first 1 ends the questions.
  // Three zeros, as below, mean that an explicit size follows.
  if (kind == Vp9Kind::InterReferenceSize) return b.Put(0, 1).Put(1, 1).Done();  // the second reference's size
  b.Put(0, 1).Put(0, 1).Put(0, 1);
  size();
  return b.Done();
}

// Frames joined with a superframe index of two-byte sizes.
Bytes Superframe(const std::vector<Bytes>& frames) {
  Bytes out;
  // The low three bits hold the frame count minus one and the next two the bytes per size minus
  // one, so two frames give 0xc9. The list must hold one to eight frames, each shorter than 65536
  // bytes.
  const unsigned char marker = static_cast<unsigned char>(0xc0 | (1 << 3) | (frames.size() - 1));
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  out.push_back(marker);
  for (const Bytes& f : frames) {
    out.push_back(static_cast<unsigned char>(f.size() & 0xff));
    out.push_back(static_cast<unsigned char>(f.size() >> 8));
  }
  out.push_back(marker);
  return out;
}

Bytes Vp8Frame(bool keyframe, uint32_t width, uint32_t height, unsigned char scaleBits = 0) {
  // A clear lowest bit marks a keyframe; the inter frame differs in that bit alone and still
  // carries the start code and size. The tag gives 0x210 >> 5 = 16 as the first partition's
  // length, matching the filler. Sizes take 14 bits, leaving the top two for scaling: 16320 is
  // 0x3fc0, and scaleBits 0xc0 turns its high byte into 0xff.
  Bytes out = {static_cast<unsigned char>(keyframe ? 0x10 : 0x11), 0x02, 0x00, 0x9d, 0x01, 0x2a,
               static_cast<unsigned char>(width & 0xff), static_cast<unsigned char>((width >> 8) | scaleBits),
               static_cast<unsigned char>(height & 0xff), static_cast<unsigned char>((height >> 8) | scaleBits)};
  out.insert(out.end(), 16, 0x55);
  return out;
}

TEST(VpxFrameHeader, DeclaredSizesOfEveryKindOfFrame) {
  const Bytes hiddenLarge = Vp9Frame(Vp9Kind::IntraOnly, 0, 16383, 16383);
  const Bytes shown = Vp9Frame(Vp9Kind::InterReferenceSize, 0, 0, 0);
  Bytes badIndex = Superframe({hiddenLarge, shown});
  // The index of two frames is six bytes: two markers around two 2-byte sizes. Changing one marker
  // makes the pair disagree.
  badIndex[badIndex.size() - 6] ^= 1;  // the index's opening marker
  // The height ends at byte 10, so the case cut to 9 bytes lacks only its high byte.
  Bytes vp8Key = Vp8Frame(true, 16320, 16335);
  Bytes vp8BadSync = vp8Key;
  vp8BadSync[4] = 0;
  // The size starts after 36 bits and ends at bit 68, so the case cut to 8 bytes loses the last
  // four bits of the height.
  const Bytes key = Vp9Frame(Vp9Kind::Key, 0, 16278, 16383);
  const struct {
    const char* name;
    VideoCodec codec;
    Bytes data;
    Sizes expected;
  } cases[] = {
      {"vp8 keyframe, scaling bits above the size", VideoCodec::VP8, Vp8Frame(true, 16320, 16335, 0xc0),
       {{16320, 16335}}},
      {"vp8 inter frame", VideoCodec::VP8, Vp8Frame(false, 16320, 16335), {}},
      {"vp8 keyframe with a wrong start code", VideoCodec::VP8, vp8BadSync, {}},
      {"vp8 keyframe cut before its size", VideoCodec::VP8, Bytes(vp8Key.begin(), vp8Key.begin() + 9), {}},
      {"vp9 keyframe, profile 0", VideoCodec::VP9, key, {{16278, 16383}}},
      {"vp9 keyframe, profile 1", VideoCodec::VP9, Vp9Frame(Vp9Kind::Key, 1, 65536, 2), {{65536, 2}}},
      {"vp9 keyframe, profile 2", VideoCodec::VP9, Vp9Frame(Vp9Kind::Key, 2, 640, 360), {{640, 360}}},
      {"vp9 keyframe, profile 3", VideoCodec::VP9, Vp9Frame(Vp9Kind::Key, 3, 33, 17), {{33, 17}}},
      {"vp9 keyframe cut inside its size", VideoCodec::VP9, Bytes(key.begin(), key.begin() + 8), {}},
      {"vp9 intra-only, profile 0", VideoCodec::VP9, hiddenLarge, {{16383, 16383}}},
      {"vp9 intra-only, profile 1", VideoCodec::VP9, Vp9Frame(Vp9Kind::IntraOnly, 1, 20000, 100), {{20000, 100}}},
      {"vp9 inter frame with a size of its own", VideoCodec::VP9, Vp9Frame(Vp9Kind::InterOwnSize, 0, 9000, 9000),
       {{9000, 9000}}},
      {"vp9 inter frame with a reference's size", VideoCodec::VP9, shown, {}},
      {"vp9 frame showing an existing one", VideoCodec::VP9, Vp9Frame(Vp9Kind::ShowExisting, 0, 0, 0), {}},
      {"vp9 superframe with a hidden frame", VideoCodec::VP9, Superframe({hiddenLarge, shown}), {{16383, 16383}}},
      {"vp9 superframe of two sized frames", VideoCodec::VP9,
       Superframe({Vp9Frame(Vp9Kind::Key, 0, 64, 48), Vp9Frame(Vp9Kind::InterOwnSize, 0, 128, 96)}),
       {{64, 48}, {128, 96}}},
      {"vp9 superframe index libvpx refuses", VideoCodec::VP9, badIndex, {}},
      {"no codec", VideoCodec::None, key, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Peek(c.codec, c.data), c.expected);
  }
}

// What the reading makes of real encoder output: the first frame of each
// fixture declares the size libvpx decodes.
TEST(VpxFrameHeader, FirstFramesOfRealStreamsDeclareTheirSize) {
  const struct {
    const char* fixture;
    VideoCodec codec;
    uint32_t width, height;
  } cases[] = {
      {"vp8-64x48", VideoCodec::VP8, 64, 48},   {"vp8-33x17", VideoCodec::VP8, 33, 17},
      {"vp9-96x80", VideoCodec::VP9, 96, 80},   {"vp9-33x17", VideoCodec::VP9, 33, 17},
      {"vp9-444", VideoCodec::VP9, 64, 48},     {"vp9-10bit", VideoCodec::VP9, 64, 48},
      {"vp9-7680x4320", VideoCodec::VP9, 7680, 4320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::vector<Bytes> frames = vptest::ReadDecoderFixture(c.fixture);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Peek(c.codec, frames[0]), (Sizes{{c.width, c.height}}));
    if (frames.size() > 1) { EXPECT_EQ(Peek(c.codec, frames[1]), Sizes{}); }  // an inter frame keeps the size
  }
}

// A VP9 keyframe's tile columns, read the way libvpx reads them, against
// ffmpeg's own reading of the header (its trace_headers filter), over real
// keyframes: tile settings clamped to what the width allows and needs,
// segmentation (adaptive quantization) and loop filter deltas before the
// tile bits, an error-resilient header, other profiles.
TEST(VpxFrameHeader, Vp9KeyframeTileColumnsAsFfmpegReadsThem) {
  // VP9 tile columns are at least 256 and at most 4096 pixels wide, and their count is a power of
  // two. Thus 640 allows 2, 1920 allows 4, 3840 allows 8, and 4160 needs 2 even when one is asked
  // for.
  const struct {
    const char* name;
    uint32_t width, height;
    const char* options;
    uint32_t columns;
  } cases[] = {
      {"1080p, one column", 1920, 1080, "-tile-columns 0", 1},
      {"1080p, two, segmented", 1920, 1080, "-tile-columns 1 -aq-mode 1", 2},
      {"1080p, four, segmented", 1920, 1080, "-tile-columns 2 -aq-mode 1", 4},
      {"1080p, more asked than allowed", 1920, 1080, "-tile-columns 6", 4},
      {"1080p, error resilient", 1920, 1080, "-tile-columns 2 -error-resilient 1", 4},
      {"360p allows two", 640, 360, "-tile-columns 2", 2},
      {"4K wide, eight", 3840, 64, "-tile-columns 3", 8},
      {"above 4096 needs two", 4160, 64, "-tile-columns 0", 2},
      {"4:4:4, profile 1", 1920, 64, "-tile-columns 2 -pix_fmt yuv444p", 4},
      {"10 bit, profile 2", 1920, 64, "-tile-columns 1 -pix_fmt yuv420p10le", 2},
  };
  // Named for this process: test runs of other builds or checkouts may share
  // the temporary directory.
  const std::string ivf = ::testing::TempDir() + "/tile-columns-" + std::to_string(getpid()) + ".ivf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encode = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                               std::to_string(c.height) + " -frames:v 2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 " +
                               c.options + " -f ivf '" + ivf + "'";
    // Needs an ffmpeg with libvpx-vp9 on the path; without it the test fails and prints the
    // command.
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
    const std::vector<Bytes> frames = vptest::ReadIvf(ivf);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(PeekVp9KeyframeTileColumns(frames[0].data(), frames[0].size()), c.columns);
    EXPECT_EQ(PeekVp9KeyframeTileColumns(frames[1].data(), frames[1].size()), 0u) << "not a keyframe";

    const std::string trace = "ffmpeg -hide_banner -nostdin -i '" + ivf +
                              "' -frames:v 1 -c copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 tile_cols_log2";
    FILE* pipe = popen(trace.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // Closed before the assertion, so the pipe is released even when grep found no line.
    pclose(pipe);
    ASSERT_TRUE(read) << trace;
    const std::string text(line);
    const uint32_t log2 = static_cast<uint32_t>(std::stoul(text.substr(text.rfind('=') + 1)));
    // Holds the table itself to ffmpeg's reading: a traced value of 2 means 1 << 2 = 4 columns.
    EXPECT_EQ(1u << log2, c.columns) << text;
  }
  // Cut inside the tile bits, or no VP9 at all.
  const std::vector<Bytes> frames = vptest::ReadIvf(ivf);
  // The frames, left by the last case, are already in memory, so the file goes even if the
  // assertion below fails.
  std::remove(ivf.c_str());
  ASSERT_FALSE(frames.empty());
  for (size_t cut : {0, 1, 4, 10}) EXPECT_EQ(PeekVp9KeyframeTileColumns(frames[0].data(), cut), 0u) << cut;
  // A null pointer must give 0 even with a nonzero length.
  EXPECT_EQ(PeekVp9KeyframeTileColumns(nullptr, 100), 0u);
}

TEST(PictureSizeLimit, DefaultIsTheLargestVp9LevelAndTheHostMayOnlyLowerIt) {
  const PictureSizeLimit limit;
  // Both bounds are tested apart: 16385x1 breaks only the side limit, while 16320x16335 keeps both
  // sides within 16384 but has 266,587,200 pixels.
  const struct {
    uint32_t width, height;
    bool admitted;
  } cases[] = {
      {7680, 4320, true},   {16384, 2176, true},   {2176, 16384, true},  // 35,651,584 pixels exactly
      {16384, 2177, false}, {16385, 1, false},     {1, 16385, false},
      {16320, 16335, false}, {16278, 16383, false},
  };
  for (const auto& c : cases) EXPECT_EQ(limit.Admits(c.width, c.height), c.admitted) << c.width << "x" << c.height;

  EXPECT_EQ(GetPictureSizeLimit().maxSide, 16384u);
  EXPECT_EQ(GetPictureSizeLimit().maxPixels, 35651584u);
  // 1920x1088 keeps within the lowered side and fails on pixels alone.
  SetPictureSizeLimit(PictureSizeLimit{1920, 1920u * 1080});
  EXPECT_TRUE(GetPictureSizeLimit().Admits(1920, 1080));
  EXPECT_FALSE(GetPictureSizeLimit().Admits(1080, 1921));
  EXPECT_FALSE(GetPictureSizeLimit().Admits(1920, 1088));
  // Larger values are cut back to the defaults, which also undoes the lowered limit for whatever
  // runs next in this process.
  SetPictureSizeLimit(PictureSizeLimit{100000, 1ull << 40});
  EXPECT_EQ(GetPictureSizeLimit().maxSide, 16384u);
  EXPECT_EQ(GetPictureSizeLimit().maxPixels, 35651584u);
}

}  // namespace
