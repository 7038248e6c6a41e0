// The connection's one transport-wide series, on real GStreamer buffers: how
// a packet leaving the session gets its number, and how transport-wide
// feedback is kept from the sessions.
#include "transport_wide.hpp"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarvo_rtc_webrtc/rtcp.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value big-endian, high byte first, as RTP and RTCP headers expect; put32 builds on it
// the same way.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

const Bytes PAYLOAD{0xDE, 0xAD, 0xBE, 0xEF, 0x01};

// An RTP packet (sequence 7, timestamp 9000, SSRC 0x11223344, payload type
// 111, marker) with `extension` as its extension block (profile, length in
// words, then the words), or none.
Bytes rtp_packet(std::optional<std::uint16_t> profile = std::nullopt, const Bytes& words = {}) {
  // First byte 0x80 is RTP version 2, and 0x90 adds the extension bit. Second byte is the marker
  // bit over payload type 111.
  Bytes b{static_cast<std::uint8_t>(profile ? 0x90 : 0x80), 0x80 | 111};
  put16(b, 7);
  put32(b, 9000);
  put32(b, 0x11223344);
  if (profile) {
    put16(b, *profile);
    // The extension length counts 32-bit words, so the caller must pass a multiple of four bytes:
    // a 4-byte block gives 1.
    put16(b, static_cast<std::uint16_t>(words.size() / 4));
    b.insert(b.end(), words.begin(), words.end());
  }
  b.insert(b.end(), PAYLOAD.begin(), PAYLOAD.end());
  return b;
}

// Runs gst_init before any GStreamer call in a test.
struct GstInit {
  GstInit() { gst_init(nullptr, nullptr); }
};

class Buffer {
 public:
  // gst_buffer_new_memdup copies the bytes, so the vector may go away afterwards.
  explicit Buffer(const Bytes& bytes) : buffer_(gst_buffer_new_memdup(bytes.data(), bytes.size())) {}
  ~Buffer() { gst_buffer_unref(buffer_); }
  // A copy would unref the same GstBuffer twice, so copying is refused.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  GstBuffer* get() const { return buffer_; }
  // Reads the whole buffer back as plain bytes, so a test can compare it with what went in byte
  // for byte.
  Bytes bytes() const {
    Bytes out(gst_buffer_get_size(buffer_));
    gst_buffer_extract(buffer_, 0, out.data(), out.size());
    return out;
  }

 private:
  // Declared before buffer_, so members built in declaration order run gst_init before the buffer
  // is made.
  GstInit init_;
  GstBuffer* buffer_;
};

// What GStreamer reads back from a packet: the extension element `id`'s
// bytes (none when absent), the payload, and the fixed header's fields.
struct Read {
  std::optional<Bytes> element;
  Bytes payload;
  std::uint16_t sequence = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
};

// Maps the buffer read-only and copies out what the checks need. A buffer that does not map as RTP
// records a test failure and yields an empty Read.
Read read(GstBuffer* buffer, std::uint8_t id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  Read r;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    ADD_FAILURE() << "not RTP any more";
    return r;
  }
  gpointer data = nullptr;
  guint size = 0;
  // Looks only for the first one-byte-header element with this id. In a two-byte-header block it
  // finds nothing and element stays empty.
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size)) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    r.element = Bytes(p, p + size);
  }
  const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  r.payload = Bytes(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
  r.sequence = gst_rtp_buffer_get_seq(&rtp);
  r.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  r.marker = gst_rtp_buffer_get_marker(&rtp);
  // Every successful map must be paired with an unmap before the buffer is touched again.
  gst_rtp_buffer_unmap(&rtp);
  return r;
}

// Each packet shape is stamped with 0xA1B2. The stamped ones must then hold that number, and the
// others must be byte-for-byte unchanged; header and payload must survive either way.
TEST(TransportSequenceStamp, EveryShapeOfPacketGetsTheNumberOrIsLeftAlone) {
  // A one-byte-header block holding element 3 (one byte) and padding.
  const Bytes other_element{0x30, 0xAA, 0x00, 0x00};
  // A placeholder for element 1 written before the session (two bytes, zero).
  const Bytes placeholder{0x11, 0x00, 0x00, 0x00};
  // Each case gives the packet to stamp and whether stamping should succeed.
  const struct {
    const char* name;
    Bytes packet;
    bool stamped;
  } cases[] = {
      {"without extension", rtp_packet(), true},
      {"beside another element", rtp_packet(0xBEDE, other_element), true},
      {"with a placeholder", rtp_packet(0xBEDE, placeholder), true},
      {"with a two-byte-header block", rtp_packet(0x1000, {0x03, 0x01, 0xAA, 0x00}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(c.packet);
    EXPECT_EQ(stamp_transport_sequence(buffer.get(), TRANSPORT_CC_EXTENSION_ID, 0xA1B2), c.stamped);
    const Read r = read(buffer.get(), TRANSPORT_CC_EXTENSION_ID);
    if (c.stamped) {
      // 0xA1B2 lands as two big-endian bytes, A1 then B2.
      EXPECT_EQ(r.element, (Bytes{0xA1, 0xB2}));
    } else {
      // A refused packet must not be altered at all, not only keep its fields.
      EXPECT_EQ(buffer.bytes(), c.packet);
    }
    // Nothing else of the packet changes.
    EXPECT_EQ(r.payload, PAYLOAD);
    // 7 and 0x11223344 are the sequence number and SSRC that rtp_packet writes.
    EXPECT_EQ(r.sequence, 7);
    EXPECT_EQ(r.ssrc, 0x11223344u);
    EXPECT_TRUE(r.marker);
  }
  // Stamping beside element 3 must keep that element readable with its byte 0xAA.
  Buffer beside(rtp_packet(0xBEDE, other_element));
  ASSERT_TRUE(stamp_transport_sequence(beside.get(), TRANSPORT_CC_EXTENSION_ID, 5));
  EXPECT_EQ(read(beside.get(), 3).element, (Bytes{0xAA})) << "the other element is kept";

  Buffer placeholder_only(rtp_packet(0xBEDE, placeholder));
  ASSERT_TRUE(stamp_transport_sequence(placeholder_only.get(), TRANSPORT_CC_EXTENSION_ID, 5));
  // The placeholder already has room for two bytes, so the packet keeps its length.
  EXPECT_EQ(placeholder_only.bytes().size(), rtp_packet(0xBEDE, placeholder).size()) << "filled in, not added";

  // Two bytes are shorter than the 12-byte RTP fixed header, so stamping must fail and leave them
  // untouched.
  Buffer garbage(Bytes{0x12, 0x34});
  EXPECT_FALSE(stamp_transport_sequence(garbage.get(), TRANSPORT_CC_EXTENSION_ID, 5));
  EXPECT_EQ(garbage.bytes(), (Bytes{0x12, 0x34}));
}

// Four threads draw 10000 numbers each. 40000 distinct values running from 0 to 39999 prove no
// number was handed out twice and none was skipped.
TEST(TransportSequenceCounter, ThreadsTakingNumbersNeverShareOne) {
  TransportSequence sequence;
  constexpr int THREADS = 4;
  constexpr int EACH = 10000;  // 40000 numbers: no wrap of the 16-bit series
  std::vector<std::vector<std::uint16_t>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, so each thread appends only to its own vector; taken is sized up
    // front and never reallocates while threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) taken[t].push_back(sequence.next());
    });
  }
  // All threads must finish before their vectors are read.
  for (auto& t : threads) t.join();
  std::set<std::uint16_t> all;
  for (const auto& numbers : taken) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), std::size_t{THREADS * EACH});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), THREADS * EACH - 1);
}

// The transport-wide extmap entry must be removed whatever its id, other fields kept, and the
// return must tell whether anything was removed.
TEST(TransportSequenceCaps, OnlyTheTransportWideExtensionIsHiddenFromTheSession) {
  GstInit init;
  const struct {
    const char* name;
    const char* caps;
    bool hidden;
    const char* left;
  } cases[] = {
      {"beside another extension",
       "application/x-rtp, media=audio, payload=111, extmap-1=(string)http://www.ietf.org/id/"
       "draft-holmer-rmcat-transport-wide-cc-extensions-01, extmap-3=(string)urn:ietf:params:rtp-hdrext:sdes:mid",
       true, "application/x-rtp, media=(string)audio, payload=(int)111, "
             "extmap-3=(string)urn:ietf:params:rtp-hdrext:sdes:mid"},
      {"under another id",
       "application/x-rtp, extmap-5=(string)http://www.ietf.org/id/"
       "draft-holmer-rmcat-transport-wide-cc-extensions-01",
       true, "application/x-rtp"},
      {"none", "application/x-rtp, media=video, ssrc=(uint)7", false, "application/x-rtp, media=(string)video, ssrc=(uint)7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(hide_transport_cc(caps), c.hidden);
    GstCaps* expected = gst_caps_from_string(c.left);
    EXPECT_TRUE(gst_caps_is_strictly_equal(caps, expected)) << gst_caps_to_string(caps);
    // gst_caps_from_string hands back a new reference, so both caps are released each round.
    gst_caps_unref(expected);
    gst_caps_unref(caps);
  }
}

// RTCP packets by hand: header (count field, type, length), then the body.
Bytes rtcp(std::uint8_t count, std::uint8_t type, const Bytes& body) {
  // The count field sits in the low five bits under version 2. For feedback packets it carries the
  // FMT value.
  Bytes b{static_cast<std::uint8_t>(0x80 | count), type};
  // The length is counted in 32-bit words minus one, header included: a 4-byte body gives (8 / 4)
  // - 1 = 1.
  put16(b, static_cast<std::uint16_t>((body.size() + 4) / 4 - 1));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Builds the feedback body: sender SSRC, then media SSRC, then the feedback control information.
Bytes sources(std::uint32_t sender, std::uint32_t media, const Bytes& fci) {
  Bytes b;
  put32(b, sender);
  put32(b, media);
  b.insert(b.end(), fci.begin(), fci.end());
  return b;
}
// a is taken by value, so appending never alters the caller's packet.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TransportFeedbackStrip, OnlyTransportWideFeedbackIsTakenOut) {
  Bytes empty_report_body;
  put32(empty_report_body, 0xCAFE);
  const Bytes report = rtcp(0, 201, empty_report_body);
  // Type 205 with FMT 15 is transport-wide feedback. Its body is 8 + 12 = 20 bytes, so the length
  // field is 5.
  const Bytes feedback = rtcp(15, 205, sources(0xCAFE, 0x1234, {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00,
                                                               0x20, 0x01, 0x04, 0x00}));
  // These packets share type 205 or use 206, but with FMT 1. They must survive, so only FMT 15 of
  // type 205 is removed.
  const Bytes nack = rtcp(1, 205, sources(0xCAFE, 0x1234, {0x00, 0x07, 0x00, 0x00}));
  const Bytes pli = rtcp(1, 206, sources(0xCAFE, 0x1234, {}));
  const struct {
    const char* name;
    Bytes compound;
    std::optional<Bytes> left;  // none: nothing left, the buffer goes
  } cases[] = {
      {"report and feedback", report + feedback, report},
      {"feedback alone", feedback, std::nullopt},
      {"two feedback packets", feedback + feedback, std::nullopt},
      {"feedback between others", report + nack + feedback + pli, report + nack + pli},
      {"no feedback", report + nack, report + nack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(c.compound);
    // The return is true when packets remain and the buffer goes on; false when nothing is left.
    EXPECT_EQ(strip_transport_feedback(buffer.get()), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(buffer.bytes(), *c.left);
      // What remains must still parse as a compound RTCP packet, with each length field intact.
      EXPECT_TRUE(rtcp::parse(buffer.bytes()).has_value());
    }
  }
  // Bytes that do not parse as RTCP are kept whole and the buffer goes on.
  Buffer garbage(Bytes{0x01, 0x02, 0x03});
  EXPECT_TRUE(strip_transport_feedback(garbage.get()));
  EXPECT_EQ(garbage.bytes(), (Bytes{0x01, 0x02, 0x03}));
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
