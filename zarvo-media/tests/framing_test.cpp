// Cutting ffmpeg's output into access units and IVF frames.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "zarvo_media/encode/framing.hpp"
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
const Bytes SPS{0x67, 0x42, 0xc0, 0x1e};
// The NAL type is the low five bits of the first byte: 0x67 gives 7, 0x68 gives 8, 0x06 gives 6,
// 0x09 gives 9, 0x65 gives 5 and 0x41 gives 1.
const Bytes PPS{0x68, 0xce, 0x3c, 0x80};
const Bytes SEI{0x06, 0x05, 0x01, 0x80};
const Bytes AUD{0x09, 0xf0};
const Bytes IDR{0x65, 0x88, 0x84, 0x21};       // first slice of an IDR picture
const Bytes IDR_MORE{0x65, 0x12, 0x34, 0x56};  // further slice of it
const Bytes P{0x41, 0x9a, 0x02, 0x03};         // first slice of a P picture
const Bytes P_MORE{0x41, 0x21, 0x22, 0x23};    // further slice of it

// HEVC: two-byte header (type << 1, 1), then first_slice_segment_in_pic_flag.
Bytes hevc(int type, std::uint8_t third = 0x80) { return {static_cast<std::uint8_t>(type << 1), 0x01, third, 0x55}; }

// A stream of NAL units, each after a start code of `sc` bytes (3 or 4).
Bytes stream(std::initializer_list<Bytes> nals, int sc = 4) {
  Bytes out;
  for (const auto& n : nals) {
    // A four-byte start code is the three-byte one with an extra leading zero.
    if (sc == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The expected form of an emitted unit: four-byte start codes.
AccessUnit unit(std::initializer_list<Bytes> nals, bool key) { return AccessUnit{stream(nals, 4), key}; }

// Renders units as hex, with K marking keyframes, for readable failure messages.
std::string show(const std::vector<AccessUnit>& units) {
  std::string s;
  for (const auto& u : units) {
    s += u.keyframe ? "K[" : "[";
    for (auto b : u.data) s += fmt::format("{:02x}", b);
    s += "] ";
  }
  return s;
}

TEST(AssembleH264, GroupsSlicesIntoPictures) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<AccessUnit> units;
    Bytes leftover;
  };
  // The rows fix the H.264 rules. A picture is emitted only once the next NAL unit shows it is
  // over, so the last picture stays in the leftover. Parameter sets and SEI open the following
  // picture, and delimiters end a picture and are dropped. Any IDR slice makes the unit key. Start
  // codes come out four bytes long, and bytes before the first start code, or input with no start
  // code at all, are dropped. A zero before a four-byte start code stays with the unit before it.
  const Case cases[] = {
      {"parameter sets open the IDR unit; the P picture waits for what follows",
       stream({SPS, PPS, IDR, P}),
       {unit({SPS, PPS, IDR}, true)},
       stream({P})},
      {"three-byte start codes come out as four-byte ones",
       stream({SPS, PPS, IDR, P}, 3),
       {unit({SPS, PPS, IDR}, true)},
       stream({P})},
      {"parameter sets after slices end the picture and wait for their slice", stream({P, SPS, PPS}),
       {unit({P}, false)}, stream({SPS, PPS})},
      {"a picture of three slices is one unit with its parameter sets",
       stream({SPS, PPS, IDR, IDR_MORE, IDR_MORE, SEI, P, AUD}),
       {unit({SPS, PPS, IDR, IDR_MORE, IDR_MORE}, true), unit({SEI, P}, false)},
       {}},
      {"further P slices are not key", stream({P, P_MORE, P_MORE, P}), {unit({P, P_MORE, P_MORE}, false)},
       stream({P})},
      {"one key slice makes the picture key", stream({P, IDR_MORE, P_MORE, AUD}),
       {unit({P, IDR_MORE, P_MORE}, true)}, {}},
      {"slices of the last picture are left over", stream({IDR, IDR_MORE}), {}, stream({IDR, IDR_MORE})},
      {"delimiters end pictures and never appear",
       stream({AUD, SPS, PPS, IDR, IDR_MORE, AUD, P, AUD, AUD}),
       {unit({SPS, PPS, IDR, IDR_MORE}, true), unit({P}, false)},
       {}},
      {"a delimiter with no picture open drops nothing", stream({SEI, AUD, P, AUD}), {unit({SEI, P}, false)},
       {}},
      {"further slices with no first slice before them make a unit", stream({SEI, P_MORE, P_MORE, P, AUD}),
       {unit({SEI, P_MORE, P_MORE}, false), unit({P}, false)}, {}},
      {"slice without a second byte is a further slice", stream({P, {0x41}, P}), {unit({P, {0x41}}, false)},
       stream({P})},
      {"bytes before the first start code are ignored",
       [] {
         // 0x00 0x00 0x02 is not a start code, so these five bytes are skipped as a whole.
         Bytes b{0x12, 0x00, 0x00, 0x02, 0x01};
         auto s = stream({IDR, AUD});
         b.insert(b.end(), s.begin(), s.end());
         return b;
       }(),
       {unit({IDR}, true)},
       {}},
      {"back-to-back start codes make no empty unit",
       Bytes{0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0, 0, 1, 0x41, 0x9a},
       {unit({{0x65, 0x88}}, true)},
       stream({{0x41, 0x9a}})},
      {"a zero before a four-byte start code stays with the unit",
       Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 1, 0x41, 0x9a},
       {unit({{0x65, 0x88, 0x00}}, true)},
       stream({{0x41, 0x9a}})},
      {"a start code with nothing after it is data", Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 1}, {},
       stream({{0x65, 0x88, 0, 0, 1}})},
      {"no start code at all", Bytes{0x65, 0x88, 0x01, 0x02}, {}, {}},
      {"empty input", Bytes{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = nal::assemble_with_leftover(c.input, VideoCodec::H264);
    EXPECT_EQ(got.units, c.units) << c.name << "\n got " << show(got.units) << "\nwant " << show(c.units);
    EXPECT_EQ(got.leftover, c.leftover) << c.name;
  }

  // The leftover opens the next access unit.
  auto first = nal::assemble_with_leftover(stream({SPS, PPS}), VideoCodec::H264);
  // The SPS and PPS leftover, put in front of the next bytes, joins the IDR picture as if
  // everything had been read in one piece.
  Bytes next = first.leftover;
  auto idr = stream({IDR, AUD});
  next.insert(next.end(), idr.begin(), idr.end());
  EXPECT_EQ(nal::assemble_with_leftover(next, VideoCodec::H264).units,
            (std::vector<AccessUnit>{unit({SPS, PPS, IDR}, true)}));
}

TEST(AssembleHevc, KeyPicturesAndNalClasses) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<AccessUnit> units;
    Bytes leftover;
  };
  // hevc(type, third) writes type << 1 as the first byte, so the type is the first byte >> 1. The
  // third byte matters only for slices, where 0x80 marks the first segment of a picture.
  const Bytes vps = hevc(32, 0x0c), sps = hevc(33, 0x01), pps = hevc(34, 0xc1), sei = hevc(39, 0x05);
  // The rows fix the HEVC rules. Types 19, 20 and 21 make a key picture; 16 to 18 do not. Types up
  // to 31 are slice segments, and a third byte without the top bit continues the picture, as does
  // a unit shorter than three bytes. Type 35 ends a picture and is dropped. Types above it end the
  // picture and wait in the leftover.
  const Case cases[] = {
      {"CRA with parameter sets is key",
       stream({vps, sps, pps, sei, hevc(21), vps}),
       {unit({vps, sps, pps, sei, hevc(21)}, true)},
       stream({vps})},
      {"IDR_W_RADL and IDR_N_LP are key", stream({hevc(19), hevc(20), hevc(1)}),
       {unit({hevc(19)}, true), unit({hevc(20)}, true)}, stream({hevc(1)})},
      {"BLA pictures are not key", stream({hevc(16), hevc(17), hevc(18), hevc(1)}),
       {unit({hevc(16)}, false), unit({hevc(17)}, false), unit({hevc(18)}, false)},
       stream({hevc(1)})},
      {"a picture of several segments is one unit",
       stream({hevc(1), hevc(1, 0x40), hevc(1, 0x00), hevc(1)}),
       {unit({hevc(1), hevc(1, 0x40), hevc(1, 0x00)}, false)},
       stream({hevc(1)})},
      {"a key segment makes the picture key", stream({hevc(1), hevc(19, 0x00), hevc(35, 0x50)}),
       {unit({hevc(1), hevc(19, 0x00)}, true)}, {}},
      {"reserved types up to 31 are slices", stream({hevc(31), hevc(31, 0x00), hevc(31)}),
       {unit({hevc(31), hevc(31, 0x00)}, false)}, stream({hevc(31)})},
      {"a unit shorter than three bytes is a further slice",
       stream({hevc(19), Bytes{0x26, 0x01}, hevc(1)}),
       {unit({hevc(19), {0x26, 0x01}}, true)},
       stream({hevc(1)})},
      {"delimiters end pictures and are dropped", stream({hevc(35, 0x50), hevc(21), hevc(35, 0x50), hevc(1), hevc(35, 0x50)}),
       {unit({hevc(21)}, true), unit({hevc(1)}, false)}, {}},
      {"types above the delimiter end the picture and wait", stream({hevc(1), hevc(40), hevc(63)}),
       {unit({hevc(1)}, false)}, stream({hevc(40), hevc(63)})},
  };
  for (const auto& c : cases) {
    auto got = nal::assemble_with_leftover(c.input, VideoCodec::Hevc);
    EXPECT_EQ(got.units, c.units) << c.name << "\n got " << show(got.units) << "\nwant " << show(c.units);
    EXPECT_EQ(got.leftover, c.leftover) << c.name;
  }
}

// The bytes after the last NAL unit end the open picture as soon as they
// show that the next NAL unit is not a further slice of it, and only then.
TEST(AssembleLookAhead, EndsThePictureOnlyWhenTheNextUnitIsKnown) {
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes next;
    bool ends;
  };
  // The rows show what the look-ahead must contain. A delimiter, SEI or parameter set needs only
  // its first byte. An H.264 slice needs its second byte, and an HEVC slice its third, to read the
  // first-slice bit. A following zero byte leaves the picture open, since it may begin a start
  // code, but 0x00 0x05 cannot and counts as a type-0 unit. Empty NAL units are skipped, and bytes
  // that do not begin with a start code tell nothing.
  const Case cases[] = {
      {"nothing known", VideoCodec::H264, {}, false},
      {"next picture's first slice", VideoCodec::H264, {0, 0, 0, 1, 0x41, 0x9a}, true},
      {"three-byte start code", VideoCodec::H264, {0, 0, 1, 0x41, 0x9a}, true},
      {"further slice", VideoCodec::H264, {0, 0, 1, 0x41, 0x21}, false},
      {"slice type, second byte not read yet", VideoCodec::H264, {0, 0, 0, 1, 0x41}, false},
      {"slice type, second byte may begin a start code", VideoCodec::H264, {0, 0, 1, 0x41, 0x00, 0x00}, false},
      {"slice of one byte, whole: further slice", VideoCodec::H264, {0, 0, 1, 0x41, 0, 0, 1, 0x09}, false},
      {"delimiter: its first byte is enough", VideoCodec::H264, {0, 0, 0, 1, 0x09}, true},
      {"SEI", VideoCodec::H264, {0, 0, 1, 0x06}, true},
      {"SPS", VideoCodec::H264, {0, 0, 1, 0x67, 0x42}, true},
      {"empty NAL units are skipped", VideoCodec::H264, {0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x65, 0x88}, true},
      {"empty NAL units, then a further slice", VideoCodec::H264, {0, 0, 1, 0, 0, 1, 0x65, 0x08}, false},
      {"a zero after the start code may begin the next one", VideoCodec::H264, {0, 0, 1, 0x00}, false},
      {"zeros and 01 with nothing after them", VideoCodec::H264, {0, 0, 1, 0, 0, 0, 1}, false},
      {"a zero that cannot begin a start code is a type-0 unit", VideoCodec::H264, {0, 0, 1, 0x00, 0x05}, true},
      {"not from a start code: nothing known", VideoCodec::H264, {0x9a, 0, 0, 1, 0x09}, false},
      {"start code without a byte after it", VideoCodec::H264, {0, 0, 0, 1}, false},
      {"HEVC first segment", VideoCodec::Hevc, {0, 0, 0, 1, 0x02, 0x01, 0x80}, true},
      {"HEVC further segment", VideoCodec::Hevc, {0, 0, 0, 1, 0x02, 0x01, 0x40}, false},
      {"HEVC slice, third byte not read yet", VideoCodec::Hevc, {0, 0, 1, 0x02, 0x01}, false},
      {"HEVC slice of two bytes, whole: further", VideoCodec::Hevc, {0, 0, 1, 0x02, 0x01, 0, 0, 1, 0x46}, false},
      {"HEVC delimiter", VideoCodec::Hevc, {0, 0, 1, 0x46}, true},
      {"HEVC VPS", VideoCodec::Hevc, {0, 0, 1, 0x40}, true},
      {"HEVC prefix SEI", VideoCodec::Hevc, {0, 0, 1, 0x4e, 0x01}, true},
  };
  for (const auto& c : cases) {
    // An open picture of two slices after its parameter sets.
    const Bytes picture = c.codec == VideoCodec::H264 ? stream({SPS, PPS, IDR, IDR_MORE})
                                                      : stream({hevc(33, 0x01), hevc(19), hevc(19, 0x00)});
    // The open picture ends with a further IDR slice, so only the look-ahead can close it, and the
    // whole picture is key.
    const AccessUnit whole{picture, true};
    // The third argument is only read to decide: its bytes never appear in the units or in the
    // leftover.
    auto got = nal::assemble_with_leftover(picture, c.codec, c.next);
    if (c.ends) {
      EXPECT_EQ(got.units, std::vector<AccessUnit>{whole}) << c.name << "\n got " << show(got.units);
      EXPECT_TRUE(got.leftover.empty()) << c.name;
    } else {
      EXPECT_TRUE(got.units.empty()) << c.name << "\n got " << show(got.units);
      EXPECT_EQ(got.leftover, picture) << c.name;
    }
  }

  // With no picture open, the look-ahead changes nothing: parameter sets
  // wait for their slice whatever follows.
  const auto waiting = nal::assemble_with_leftover(stream({SPS, PPS}), VideoCodec::H264, stream({AUD}));
  EXPECT_TRUE(waiting.units.empty());
  EXPECT_EQ(waiting.leftover, stream({SPS, PPS}));
}

// For AV1, every start-code-delimited chunk becomes its own unit marked key, whatever its bytes.
// Here the chunks are H.264 NAL units reused as plain data, and nothing is left over.
TEST(AssembleAv1, EveryUnitStandsAlone) {
  auto got = nal::assemble_with_leftover(stream({AUD, P, SPS}), VideoCodec::Av1);
  EXPECT_EQ(got.units, (std::vector<AccessUnit>{unit({AUD}, true), unit({P}, true), unit({SPS}, true)}));
  EXPECT_TRUE(got.leftover.empty());
}

// take_complete_annex_b cuts the buffer before its last start code that has a byte after it. It
// returns the head and leaves that start code and the rest in the buffer. A cut at offset 0 gives
// nullopt and leaves the buffer unchanged.
TEST(TakeCompleteAnnexB, CutsBeforeTheLastStartCode) {
  struct Case {
    const char* name;
    Bytes buf;
    std::optional<Bytes> head;
    Bytes tail;
  };
  // Worked case: in 0xA 0 0 0 0 1 0xB, only three zeros belong to the four-byte start code, so the
  // head is 0xA 0 and the tail is 0 0 0 1 0xB.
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
  // Header byte: the type sits in bits 3 to 6, bit 2 is the extension flag and bit 1 is the size
  // flag, always set here. The size follows as LEB128, seven bits per byte with the top bit
  // marking more, so 96 gives 0x60 and 200 gives 0xC8 0x01.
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

// The rows fix av1_keyframe. A unit is key if it holds a sequence header, or a frame or
// frame-header OBU whose first payload byte shows a key or switch frame (0x10, 0x60). Payloads of
// 0x30, 0x40 or 0x80, or no payload byte, leave it not key on their own. A unit without any frame
// OBU, empty included, is key. A cut-short header or size field, or a size field over eight bytes,
// stops the walk. A size past the end still lets that OBU be examined, and an OBU without a size
// field runs to the end.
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

// IVF frame header: a 4-byte little-endian payload size, then 8 timestamp bytes. A 100-byte
// payload gives 64 00 00 00.
Bytes ivf_frame(const Bytes& payload) {
  Bytes out(12, 0);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 4; i < 12; ++i) out[i] = 0xEE;  // timestamp, ignored
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// take_ivf_frames drops the 32-byte file header once, recording this in `skipped`. It then takes
// only whole frames and leaves any partial header or payload in the buffer.
TEST(TakeIvfFrames, HeaderFramesAndWaiting) {
  Bytes header(32, 0xAB);
  Bytes buf(header.begin(), header.begin() + 31);
  bool skipped = false;
  // 31 bytes are not yet a whole file header, so nothing is consumed.
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_EQ(buf.size(), 31u);
  EXPECT_FALSE(skipped);

  Bytes payload = cat({obu(2, {}), obu(1, Bytes(96, 0x11))});
  ASSERT_EQ(payload.size(), 100u);
  Bytes frame = ivf_frame(payload);
  buf.push_back(0xAB);
  buf.insert(buf.end(), frame.begin(), frame.end() - 1);  // all but the 100th byte
  // The file header is now complete and skipped, but the frame lacks its last byte, so its 12-byte
  // header and 99 payload bytes wait.
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_TRUE(skipped);
  EXPECT_EQ(buf.size(), 12u + 99u);

  buf.push_back(frame.back());
  auto frames = encode::take_ivf_frames(buf, skipped);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, payload);
  // The payload holds a sequence header, so the frame is key.
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(buf.empty());

  // Several frames at once, an empty one among them, and a frame header
  // that has only partly arrived.
  const Bytes inter = obu(6, {0x30});
  Bytes more = cat({ivf_frame(inter), ivf_frame({}), ivf_frame(inter)});
  more.resize(more.size() - 1);
  Bytes partial_header{5, 0, 0};
  // The buffer holds two whole frames, then three bytes of a third frame header.
  buf = cat({ivf_frame(inter), ivf_frame({}), partial_header});
  frames = encode::take_ivf_frames(buf, skipped);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (AccessUnit{inter, false}));
  // An empty frame comes out key, matching an empty AV1 unit.
  EXPECT_EQ(frames[1], (AccessUnit{{}, true}));
  EXPECT_EQ(buf, partial_header);

  // A huge announced size is simply waited for.
  buf = Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  // A size of 0xffffffff is not rejected; the 15 bytes simply stay until that many arrive.
  EXPECT_TRUE(encode::take_ivf_frames(buf, skipped).empty());
  EXPECT_EQ(buf.size(), 15u);
}

// --- chunking ------------------------------------------------------------------

// Feeds `data` to a fresh reader in reads that end at `cuts` and at the end;
// `moments` gets one entry per read.
std::vector<AccessUnit> feed_annexb(const Bytes& data, VideoCodec codec, const std::vector<std::size_t>& cuts,
                                    std::vector<zarvo_media::testing::Moment>* moments = nullptr) {
  // Cuts must be in increasing order and within the data, since each read spans from pos to the
  // next cut. Equal cuts give an empty read.
  encode::AnnexBReader r{codec};
  std::vector<AccessUnit> out;
  std::size_t pos = 0;
  auto read = [&](std::size_t end) {
    auto u = r.feed(std::span(data).subspan(pos, end - pos));
    out.insert(out.end(), u.begin(), u.end());
    pos = end;
    if (moments) moments->push_back({pos, out.size()});
  };
  for (std::size_t cut : cuts) read(cut);
  read(data.size());
  return out;
}

TEST(ReaderChunking, EveryTwoWaySplitGivesTheSameUnitsAtTheSameMoments) {
  // Mixed three- and four-byte start codes, trailing zeros, empty NAL
  // units, delimiters and multi-slice pictures.
  Bytes data = cat({Bytes{0x55, 0}, stream({AUD, SPS, PPS, SEI, IDR, IDR_MORE}, 3), stream({AUD, P}),
                    Bytes{0, 0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0}, stream({P_MORE, P, SEI, IDR}, 3),
                    Bytes{0, 0, 1, 0, 0, 0, 1}, stream({P, AUD, SPS})});
  // One read of everything gives the reference units.
  const auto whole = feed_annexb(data, VideoCodec::H264, {});
  // p_zero and x show how trailing zeros split. Before 0 0 0 0 1, one zero stays with the P slice.
  // In 0x41 0x9a 0 0 0 followed by 0 0 1, the zero next to 0 0 1 joins it as a four-byte start
  // code, and the other two stay with the slice. That slice then merges with the further slice
  // P_MORE.
  const Bytes p_zero{0x41, 0x9a, 0x02, 0x03, 0x00}, x{0x41, 0x9a, 0x00, 0x00};
  ASSERT_EQ(whole, (std::vector<AccessUnit>{unit({SPS, PPS, SEI, IDR, IDR_MORE}, true), unit({p_zero}, false),
                                            unit({x, P_MORE}, false), unit({P}, false), unit({SEI, IDR}, true),
                                            unit({P}, false)}))
      << show(whole);
  // The reader gives what the stepwise use of the pure functions gives.
  StepwiseAnnexB stepwise{VideoCodec::H264};
  // Empty sizes make feed_all a single read of the whole data.
  EXPECT_EQ(feed_all(stepwise, data, {}), whole);
  // A unit comes out at the read that brings the bytes it waits for, however
  // the bytes before were split.
  const auto by_offset = zarvo_media::testing::units_by_offset(encode::AnnexBReader{VideoCodec::H264}, data);
  // Every pair a <= b splits the data into three reads, empty ones included. Both the units and
  // the count after each read must match the byte-by-byte reading at that offset.
  for (std::size_t a = 0; a <= data.size(); ++a) {
    for (std::size_t b = a; b <= data.size(); ++b) {
      std::vector<zarvo_media::testing::Moment> moments;
      ASSERT_EQ(feed_annexb(data, VideoCodec::H264, {a, b}, &moments), whole) << "split at " << a << ", " << b;
      ASSERT_TRUE(zarvo_media::testing::same_moments(moments, by_offset)) << "split at " << a << ", " << b;
    }
  }
}

// The units of a small stream, fed byte by byte, come out the moment the
// bytes after them tell: a picture after the first bytes of the NAL unit
// that follows it (one byte for a delimiter or SEI, two for an H.264 slice,
// three for an HEVC slice), never while a further slice may still come.
TEST(ReaderChunking, APictureLeavesAsSoonAsTheNextUnitShowsItIsOver) {
  struct Case {
    const char* name;
    VideoCodec codec;
    std::vector<Bytes> nals;
    std::vector<std::size_t> last_nal;  // per unit: index of the NAL unit that completes it
    std::vector<std::size_t> header;    // bytes of the following NAL unit it waits for
  };
  // Worked case, first row: with four-byte start codes the NAL units begin at 4, 12, 20, 28, 36
  // and 44. The IDR picture (NAL 2) is due at 28 + 2 = 30, two bytes into the next P slice.
  const Case cases[] = {
      {"single-slice pictures", VideoCodec::H264, {SPS, PPS, IDR, P, P, AUD}, {2, 3, 4}, {2, 2, 1}},
      {"multi-slice pictures", VideoCodec::H264, {SPS, PPS, IDR, IDR_MORE, IDR_MORE, SEI, P, P_MORE, P, AUD},
       {4, 7, 8}, {1, 2, 1}},
      {"HEVC segments", VideoCodec::Hevc, {hevc(33, 0x01), hevc(19), hevc(19, 0x00), hevc(1), hevc(1, 0x40), hevc(35)},
       {2, 4}, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> nal_begin;  // offset of each NAL unit's first byte
    Bytes data;
    for (const auto& n : c.nals) {
      data.insert(data.end(), {0, 0, 0, 1});
      nal_begin.push_back(data.size());
      data.insert(data.end(), n.begin(), n.end());
    }
    const auto by_offset = zarvo_media::testing::units_by_offset(encode::AnnexBReader{c.codec}, data);
    // After the last byte every unit is out, so nothing stays pending behind the final delimiter.
    ASSERT_EQ(by_offset.back(), c.last_nal.size());
    for (std::size_t k = 0; k < c.last_nal.size(); ++k) {
      // by_offset[L] is the count after L bytes, so unit k must appear exactly when byte `due` is
      // fed, not one byte before.
      const std::size_t due = nal_begin[c.last_nal[k] + 1] + c.header[k];
      EXPECT_EQ(by_offset[due - 1], k) << "unit " << k << " one byte before";
      EXPECT_EQ(by_offset[due], k + 1) << "unit " << k;
    }
  }
}

// A NAL unit that ends in a zero byte, then a delimiter, then a three-byte
// start code. Pending bytes rewritten with four-byte start codes would glue
// that zero to the next start code once the delimiter is dropped, so a read
// boundary after the delimiter would lose the unit; the reader keeps it.
TEST(ReaderChunking, ZeroEndedUnitBeforeADelimiter) {
  // The data holds an IDR slice, then the 0x06 0x00 unit ending in a zero, then a delimiter, then
  // P twice with three-byte start codes.
  const Bytes data = cat({stream({IDR}), Bytes{0, 0, 0, 1, 0x06, 0x00}, stream({AUD}), stream({P, P}, 3)});
  const auto whole = feed_annexb(data, VideoCodec::H264, {});
  // The zero-ended unit opens the P picture; the second P stays pending, as nothing follows it.
  ASSERT_EQ(whole, (std::vector<AccessUnit>{unit({IDR}, true), unit({{0x06, 0x00}, P}, false)})) << show(whole);
  // Every single read boundary must give the same units.
  for (std::size_t a = 0; a <= data.size(); ++a) {
    EXPECT_EQ(feed_annexb(data, VideoCodec::H264, {a}), whole) << "split at " << a;
  }
}

// The data is a 32-byte file header, a key frame carrying a sequence header, an inter frame and an
// empty frame.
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
  // Byte-by-byte reads must give the same three units as one whole read.
  EXPECT_EQ(bytewise, whole);
}

}  // namespace
