// Cutting ffmpeg's output into access units and IVF frames.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "zarvo_media/encode.hpp"
#include "zarvo_media/nal.hpp"
#include "framing_support.hpp"

namespace {

using namespace zarvo_media;
using zarvo_media::testing::feed_all;
using zarvo_media::testing::StepwiseAnnexB;
using Bytes = std::vector<std::uint8_t>;
using nal::AccessUnit;
using probe::VideoCodec;

// NAL units of a small H.264 stream. Slices carry first_mb_in_slice 0 when
// the top bit of their second byte is set.
const Bytes kSps{0x67, 0x42, 0xc0, 0x1e};
const Bytes kPps{0x68, 0xce, 0x3c, 0x80};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};
const Bytes kAud{0x09, 0xf0};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};      // first slice of an IDR picture
const Bytes kIdrMore{0x65, 0x12, 0x34, 0x56};  // further slice of it
const Bytes kP{0x41, 0x9a, 0x02, 0x03};        // first slice of a P picture
const Bytes kPMore{0x41, 0x21, 0x22, 0x23};    // further slice of it

// HEVC: two-byte header (type << 1, 1), then first_slice_segment_in_pic_flag.
Bytes hevc(int type, std::uint8_t third = 0x80) { return {static_cast<std::uint8_t>(type << 1), 0x01, third, 0x55}; }

// A stream of NAL units, each after a start code of `sc` bytes (3 or 4).
Bytes stream(std::initializer_list<Bytes> nals, int sc = 4) {
  Bytes out;
  for (const auto& n : nals) {
    if (sc == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The expected form of an emitted unit: four-byte start codes.
AccessUnit unit(std::initializer_list<Bytes> nals, bool key) { return AccessUnit{stream(nals, 4), key}; }

std::string show(const std::vector<AccessUnit>& units) {
  std::string s;
  for (const auto& u : units) {
    s += u.keyframe ? "K[" : "[";
    for (auto b : u.data) s += fmt::format("{:02x}", b);
    s += "] ";
  }
  return s;
}

TEST(AssembleH264, GroupsSlicesIntoAccessUnits) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<AccessUnit> units;
    Bytes leftover;
  };
  const Case cases[] = {
      {"parameter sets open the IDR unit, P follows",
       stream({kSps, kPps, kIdr, kP}),
       {unit({kSps, kPps, kIdr}, true), unit({kP}, false)},
       {}},
      {"three-byte start codes come out as four-byte ones",
       stream({kSps, kPps, kIdr, kP}, 3),
       {unit({kSps, kPps, kIdr}, true), unit({kP}, false)},
       {}},
      {"parameter sets waiting for their slice", stream({kP, kSps, kPps}), {unit({kP}, false)}, stream({kSps, kPps})},
      {"three slices: first at once, the others with the next picture",
       stream({kSps, kPps, kIdr, kIdrMore, kIdrMore, kSei, kP}),
       {unit({kSps, kPps, kIdr}, true), unit({kIdrMore, kIdrMore, kSei}, true), unit({kP}, false)},
       {}},
      {"further P slices are not key", stream({kP, kPMore, kPMore, kP}),
       {unit({kP}, false), unit({kPMore, kPMore}, false), unit({kP}, false)},
       {}},
      {"further slices of the last picture are left over", stream({kIdr, kIdrMore, kSei}), {unit({kIdr}, true)},
       stream({kIdrMore, kSei})},
      {"delimiters flush further slices and never appear",
       stream({kAud, kSps, kPps, kIdr, kIdrMore, kAud, kP, kAud, kAud}),
       {unit({kSps, kPps, kIdr}, true), unit({kIdrMore}, true), unit({kP}, false)},
       {}},
      {"a delimiter with nothing pending drops nothing", stream({kSei, kAud, kP}), {unit({kSei, kP}, false)}, {}},
      {"slice without a second byte is a further slice", stream({kP, {0x41}, kP}),
       {unit({kP}, false), unit({{0x41}}, false), unit({kP}, false)},
       {}},
      {"bytes before the first start code are ignored",
       [] {
         Bytes b{0x12, 0x00, 0x00, 0x02, 0x01};
         auto s = stream({kIdr});
         b.insert(b.end(), s.begin(), s.end());
         return b;
       }(),
       {unit({kIdr}, true)},
       {}},
      {"back-to-back start codes make no empty unit",
       Bytes{0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0, 0, 1, 0x41, 0x9a},
       {unit({{0x65, 0x88}}, true), unit({{0x41, 0x9a}}, false)},
       {}},
      {"a zero before a four-byte start code stays with the unit",
       Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 1, 0x41, 0x9a},
       {unit({{0x65, 0x88, 0x00}}, true), unit({{0x41, 0x9a}}, false)},
       {}},
      {"a start code with nothing after it is data",
       Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 1},
       {unit({{0x65, 0x88, 0, 0, 1}}, true)},
       {}},
      {"no start code at all", Bytes{0x65, 0x88, 0x01, 0x02}, {}, {}},
      {"empty input", Bytes{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = nal::assemble_with_leftover(c.input, VideoCodec::H264);
    EXPECT_EQ(got.units, c.units) << c.name << "\n got " << show(got.units) << "\nwant " << show(c.units);
    EXPECT_EQ(got.leftover, c.leftover) << c.name;
  }

  // The leftover opens the next access unit.
  auto first = nal::assemble_with_leftover(stream({kSps, kPps}), VideoCodec::H264);
  Bytes next = first.leftover;
  auto idr = stream({kIdr});
  next.insert(next.end(), idr.begin(), idr.end());
  EXPECT_EQ(nal::assemble_with_leftover(next, VideoCodec::H264).units,
            (std::vector<AccessUnit>{unit({kSps, kPps, kIdr}, true)}));
}

TEST(AssembleHevc, KeyPicturesAndNalClasses) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<AccessUnit> units;
    Bytes leftover;
  };
  const Bytes vps = hevc(32, 0x0c), sps = hevc(33, 0x01), pps = hevc(34, 0xc1), sei = hevc(39, 0x05);
  const Case cases[] = {
      {"CRA with parameter sets is key",
       stream({vps, sps, pps, sei, hevc(21)}),
       {unit({vps, sps, pps, sei, hevc(21)}, true)},
       {}},
      {"IDR_W_RADL and IDR_N_LP are key", stream({hevc(19), hevc(20)}),
       {unit({hevc(19)}, true), unit({hevc(20)}, true)}, {}},
      {"BLA pictures are not key", stream({hevc(16), hevc(17), hevc(18)}),
       {unit({hevc(16)}, false), unit({hevc(17)}, false), unit({hevc(18)}, false)},
       {}},
      {"trailing picture with further segments",
       stream({hevc(1), hevc(1, 0x40), hevc(1, 0x00), hevc(1)}),
       {unit({hevc(1)}, false), unit({hevc(1, 0x40), hevc(1, 0x00)}, false), unit({hevc(1)}, false)},
       {}},
      {"reserved types up to 31 are slices", stream({hevc(31)}), {unit({hevc(31)}, false)}, {}},
      {"a unit shorter than three bytes is a further slice",
       stream({hevc(19), Bytes{0x26, 0x01}, hevc(1)}),
       {unit({hevc(19)}, true), unit({{0x26, 0x01}}, true), unit({hevc(1)}, false)},
       {}},
      {"delimiters are dropped", stream({hevc(35, 0x50), hevc(21), hevc(35, 0x50), hevc(1)}),
       {unit({hevc(21)}, true), unit({hevc(1)}, false)}, {}},
      {"types above the delimiter wait", stream({hevc(1), hevc(40), hevc(63)}), {unit({hevc(1)}, false)},
       stream({hevc(40), hevc(63)})},
  };
  for (const auto& c : cases) {
    auto got = nal::assemble_with_leftover(c.input, VideoCodec::Hevc);
    EXPECT_EQ(got.units, c.units) << c.name << "\n got " << show(got.units) << "\nwant " << show(c.units);
    EXPECT_EQ(got.leftover, c.leftover) << c.name;
  }
}

TEST(AssembleAv1, EveryUnitStandsAlone) {
  auto got = nal::assemble_with_leftover(stream({kAud, kP, kSps}), VideoCodec::Av1);
  EXPECT_EQ(got.units, (std::vector<AccessUnit>{unit({kAud}, true), unit({kP}, true), unit({kSps}, true)}));
  EXPECT_TRUE(got.leftover.empty());
}

TEST(TakeCompleteAnnexB, CutsBeforeTheLastStartCode) {
  struct Case {
    const char* name;
    Bytes buf;
    std::optional<Bytes> head;
    Bytes tail;
  };
  const Case cases[] = {
      {"four-byte start code stays whole with the tail", Bytes{0, 0, 0, 1, 0xA, 0, 0, 0, 1, 0xB},
       Bytes{0, 0, 0, 1, 0xA}, Bytes{0, 0, 0, 1, 0xB}},
      {"three-byte start code", Bytes{0, 0, 1, 0xA, 0xA, 0, 0, 1, 0xB}, Bytes{0, 0, 1, 0xA, 0xA},
       Bytes{0, 0, 1, 0xB}},
      {"start code with nothing after it is not a cut", Bytes{0, 0, 0, 1, 0xA, 0, 0, 1, 0xB, 0, 0, 0, 1},
       Bytes{0, 0, 0, 1, 0xA}, Bytes{0, 0, 1, 0xB, 0, 0, 0, 1}},
      {"only start code at position 0", Bytes{0, 0, 0, 1, 0xA, 0xB, 0, 0, 0, 1}, std::nullopt,
       Bytes{0, 0, 0, 1, 0xA, 0xB, 0, 0, 0, 1}},
      {"three-byte start code at position 1 after a zero", Bytes{0, 0, 0, 1, 0xA}, std::nullopt,
       Bytes{0, 0, 0, 1, 0xA}},
      {"extra zero goes with the head", Bytes{0xA, 0, 0, 0, 0, 1, 0xB}, Bytes{0xA, 0}, Bytes{0, 0, 0, 1, 0xB}},
      {"bytes before a start code", Bytes{7, 7, 0, 0, 1, 9}, Bytes{7, 7}, Bytes{0, 0, 1, 9}},
      // The head must not end in a start code whose following byte stays
      // behind: the cut moves back over empty NAL units.
      {"empty NAL unit before the last start code", Bytes{0, 0, 1, 0xA, 0, 0, 1, 0, 0, 1, 0xB},
       Bytes{0, 0, 1, 0xA}, Bytes{0, 0, 1, 0, 0, 1, 0xB}},
      {"several empty NAL units, four-byte start codes",
       Bytes{0, 0, 0, 1, 0xA, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0xB}, Bytes{0, 0, 0, 1, 0xA},
       Bytes{0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0xB}},
      {"only empty NAL units before the last start code", Bytes{0, 0, 1, 0, 0, 1, 0, 0, 1, 0xB}, std::nullopt,
       Bytes{0, 0, 1, 0, 0, 1, 0, 0, 1, 0xB}},
      {"no start code", Bytes{1, 2, 3, 0, 0, 2, 0, 1}, std::nullopt, Bytes{1, 2, 3, 0, 0, 2, 0, 1}},
      {"too short", Bytes{0, 0, 1}, std::nullopt, Bytes{0, 0, 1}},
      {"empty", Bytes{}, std::nullopt, Bytes{}},
  };
  for (const auto& c : cases) {
    Bytes buf = c.buf;
    EXPECT_EQ(encode::take_complete_annex_b(buf), c.head) << c.name;
    EXPECT_EQ(buf, c.tail) << c.name;
  }
}

// --- AV1 and IVF -------------------------------------------------------------

// An OBU with a size field.
Bytes obu(int type, Bytes payload, bool extension = false) {
  Bytes out{static_cast<std::uint8_t>(type << 3 | (extension ? 4 : 0) | 2)};
  if (extension) out.push_back(0x08);
  std::size_t n = payload.size();
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Av1Keyframe, ObuWalk) {
  const Bytes td = obu(2, {});
  const Bytes seq = obu(1, {0x00, 0x00, 0x00});
  const Bytes inter = obu(6, {0x30, 0x11});  // show_existing 0, frame_type 1
  struct Case {
    const char* name;
    Bytes data;
    bool key;
  };
  const Case cases[] = {
      {"temporal delimiter and sequence header", cat({td, seq, inter}), true},
      {"inter frame", cat({td, inter}), false},
      {"key frame OBU", cat({td, obu(6, {0x10, 0x00})}), true},
      {"switch frame", obu(6, {0x60}), true},
      {"intra-only frame", obu(6, {0x40}), false},
      {"show existing frame", obu(6, {0x80}), false},
      {"key frame header OBU", obu(3, {0x00}), true},
      {"frame header with no payload byte", obu(3, {}), false},
      {"a key frame anywhere in the unit", cat({inter, obu(6, {0x00})}), true},
      {"only delimiter, metadata and padding", cat({td, obu(5, {1, 2}), obu(15, {0, 0})}), true},
      {"empty", Bytes{}, true},
      {"extension byte before the size", cat({obu(2, {}, true), obu(6, {0x30}, true)}), false},
      {"extension byte, then the data ends", cat({inter, Bytes{static_cast<std::uint8_t>(1 << 3 | 4 | 2), 0x08}}),
       false},
      {"extension flag with the byte missing", Bytes{static_cast<std::uint8_t>(6 << 3 | 4 | 2)}, true},
      {"size flag, data ends after the header", cat({inter, Bytes{static_cast<std::uint8_t>(1 << 3 | 2)}}), false},
      {"size field cut short", cat({inter, Bytes{static_cast<std::uint8_t>(1 << 3 | 2), 0x80}}), false},
      {"size field of more than eight bytes",
       cat({inter, Bytes{static_cast<std::uint8_t>(1 << 3 | 2), 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
       false},
      {"eight-byte size field is read", cat({Bytes{0x0A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Bytes{0}}),
       true},
      {"size beyond the end: last OBU examined", cat({inter, Bytes{0x32, 0x7f, 0x00}}), true},
      {"no size field: runs to the end", cat({td, Bytes{static_cast<std::uint8_t>(6 << 3), 0x10, 0x0A, 0x00}}), true},
      {"no size field: nothing after it is examined", cat({Bytes{static_cast<std::uint8_t>(6 << 3), 0x30}, seq}), false},
      {"no size field, no payload", Bytes{static_cast<std::uint8_t>(6 << 3)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::av1_keyframe(c.data), c.key) << c.name;
}

Bytes ivf_frame(const Bytes& payload) {
  Bytes out(12, 0);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 4; i < 12; ++i) out[i] = 0xEE;  // timestamp, ignored
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(TakeIvfFrames, HeaderFramesAndWaiting) {
  Bytes header(32, 0xAB);
  Bytes buf(header.begin(), header.begin() + 31);
  bool skipped = false;
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_EQ(buf.size(), 31u);
  EXPECT_FALSE(skipped);

  Bytes payload = cat({obu(2, {}), obu(1, Bytes(96, 0x11))});
  ASSERT_EQ(payload.size(), 100u);
  Bytes frame = ivf_frame(payload);
  buf.push_back(0xAB);
  buf.insert(buf.end(), frame.begin(), frame.end() - 1);  // all but the 100th byte
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_TRUE(skipped);
  EXPECT_EQ(buf.size(), 12u + 99u);

  buf.push_back(frame.back());
  auto frames = encode::take_ivf_frames(buf, skipped);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, payload);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(buf.empty());

  // Several frames at once, an empty one among them, and a frame header
  // that has only partly arrived.
  const Bytes inter = obu(6, {0x30});
  Bytes more = cat({ivf_frame(inter), ivf_frame({}), ivf_frame(inter)});
  more.resize(more.size() - 1);
  Bytes partial_header{5, 0, 0};
  buf = cat({ivf_frame(inter), ivf_frame({}), partial_header});
  frames = encode::take_ivf_frames(buf, skipped);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (AccessUnit{inter, false}));
  EXPECT_EQ(frames[1], (AccessUnit{{}, true}));
  EXPECT_EQ(buf, partial_header);

  // A huge announced size is simply waited for.
  buf = Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_EQ(buf.size(), 15u);
}

// --- chunking ------------------------------------------------------------------

std::vector<AccessUnit> feed_annexb(const Bytes& data, VideoCodec codec, const std::vector<std::size_t>& cuts) {
  encode::AnnexBReader r{codec};
  std::vector<AccessUnit> out;
  std::size_t pos = 0;
  for (std::size_t cut : cuts) {
    auto u = r.feed(std::span(data).subspan(pos, cut - pos));
    out.insert(out.end(), u.begin(), u.end());
    pos = cut;
  }
  auto u = r.feed(std::span(data).subspan(pos));
  out.insert(out.end(), u.begin(), u.end());
  return out;
}

TEST(ReaderChunking, EveryTwoWaySplitGivesTheSameUnits) {
  // Mixed three- and four-byte start codes, a trailing zero, empty NAL
  // units, delimiters and multi-slice pictures.
  Bytes data = cat({Bytes{0x55, 0}, stream({kAud, kSps, kPps, kSei, kIdr, kIdrMore}, 3), stream({kAud, kP}),
                    Bytes{0, 0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0}, stream({kPMore, kP, kSei, kIdr}, 3),
                    Bytes{0, 0, 1, 0, 0, 0, 1}, stream({kP, kAud, kSps})});
  const auto whole = feed_annexb(data, VideoCodec::H264, {});
  ASSERT_EQ(whole.size(), 8u) << show(whole);
  // The reader gives what the stepwise use of the pure functions gives.
  StepwiseAnnexB stepwise{VideoCodec::H264};
  EXPECT_EQ(feed_all(stepwise, data, {}), whole);
  for (std::size_t a = 0; a <= data.size(); ++a) {
    EXPECT_EQ(feed_annexb(data, VideoCodec::H264, {a}), whole) << "split at " << a;
    for (std::size_t b = a; b <= data.size(); ++b) {
      ASSERT_EQ(feed_annexb(data, VideoCodec::H264, {a, b}), whole) << "split at " << a << ", " << b;
    }
  }
}

// A NAL unit that ends in a zero byte, then a delimiter, then a three-byte
// start code. Pending bytes rewritten with four-byte start codes would glue
// that zero to the next start code once the delimiter is dropped, so a read
// boundary after the delimiter would lose the unit; the reader keeps it.
TEST(ReaderChunking, ZeroEndedUnitBeforeADelimiter) {
  const Bytes data = cat({stream({kIdr}), Bytes{0, 0, 0, 1, 0x06, 0x00}, stream({kAud}), stream({kP, kP}, 3)});
  const auto whole = feed_annexb(data, VideoCodec::H264, {});
  ASSERT_EQ(whole, (std::vector<AccessUnit>{unit({kIdr}, true), unit({{0x06, 0x00}, kP}, false)})) << show(whole);
  for (std::size_t a = 0; a <= data.size(); ++a) {
    EXPECT_EQ(feed_annexb(data, VideoCodec::H264, {a}), whole) << "split at " << a;
  }
}

TEST(ReaderChunking, IvfByteByByte) {
  Bytes data = cat({Bytes(32, 0x44), ivf_frame(cat({obu(2, {}), obu(1, {1}), obu(6, {0x10})})),
                    ivf_frame(obu(6, {0x30})), ivf_frame({})});
  encode::IvfReader whole_reader;
  const auto whole = whole_reader.feed(data);
  ASSERT_EQ(whole.size(), 3u);
  encode::IvfReader r;
  std::vector<AccessUnit> bytewise;
  for (auto b : data) {
    auto u = r.feed(std::span(&b, 1));
    bytewise.insert(bytewise.end(), u.begin(), u.end());
  }
  EXPECT_EQ(bytewise, whole);
}

}  // namespace
