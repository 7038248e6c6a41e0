// Cutting an Ogg stream into Opus packets, with hand-made pages.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarvo_media/audio/ogg.hpp"

namespace {

using zarvo_media::audio::OggEnd;
using zarvo_media::audio::OggFeed;
using zarvo_media::audio::OggReader;
using zarvo_media::audio::Packet;
using zarvo_media::audio::SpanSource;
using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from `first`.
Bytes bytes(std::size_t n, std::uint8_t first = 1) {
  // Each value is taken modulo 256 by the uint8_t cast, so bytes(3, 1) is {1, 2, 3} and bytes(255,
  // 0x10) wraps past 0xFF down to 0x0E.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(first + i);
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// b without its last n bytes.
Bytes cut(Bytes b, std::size_t n) {
  // Callers pass an n no larger than b.size(); the truncated copy stands for a stream that stops
  // partway through a page.
  b.resize(b.size() - n);
  return b;
}

// Both operands are taken by value, so chained sums such as a + b + c build one new vector from
// left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One page: the capture pattern, header fields the reader must ignore
// (filled with junk), the segment table and the body.
Bytes page(const Bytes& lacing, const Bytes& body, std::string_view magic = "OggS") {
  // The fixed header comes to 27 bytes: 4 of magic, version, header type, 20 junk bytes and the
  // segment count.
  Bytes p = text(magic);
  p.push_back(7);     // version
  p.push_back(0x05);  // header type
  for (int i = 0; i < 8 + 4 + 4 + 4; ++i) p.push_back(std::uint8_t(0xA0 + i));  // granule, serial, sequence, CRC
  // The segment count is one byte, so each lacing table here stays under 256 entries.
  p.push_back(std::uint8_t(lacing.size()));
  // Lacing and body are not checked against each other, which lets cases build short pages, such
  // as page({2, 4}, {}), for the reader to reject.
  return p + lacing + body;
}

struct Pages {
  // Pages that deliver no packet, such as skipped headers or a page that only starts a packet,
  // still appear here as empty vectors.
  std::vector<std::vector<Packet>> pages;  // the packets of each page read
  OggEnd end;
};

Pages read_all(const Bytes& stream) {
  SpanSource src(stream);
  OggReader reader(src);
  // The starting end value never survives, because the loop only leaves through the error branch,
  // which overwrites it.
  Pages run{{}, OggEnd::EndOfStream};
  for (;;) {
    // Each call yields either the packets completed on one page or the OggEnd that stopped the
    // reader.
    auto page_packets = reader.next_page();
    if (!page_packets) {
      run.end = page_packets.error();
      return run;
    }
    run.pages.push_back(std::move(*page_packets));
  }
}

// At 8 + 11 = 19 bytes, HEAD fits in a single lacing value, as does TAGS at 20 bytes.
const Bytes HEAD = text("OpusHead") + Bytes{1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
const Bytes TAGS = text("OpusTags") + Bytes{4, 0, 0, 0} + text("test") + Bytes{0, 0, 0, 0};

struct Case {
  const char* name;
  Bytes stream;
  std::vector<std::vector<Packet>> pages;
  OggEnd end;
};

class OggReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(OggReaderTest, CutsPagesIntoPackets) {
  const Case& c = GetParam();
  Pages run = read_all(c.stream);
  // The comparison is page by page, so a packet delivered on the wrong page fails even when the
  // bytes are right.
  EXPECT_EQ(run.pages, c.pages);
  EXPECT_EQ(run.end, c.end);
}

// The same stream fed in pieces of any size, as the pipeline's reader gets
// it from ffmpeg's output: the same packets in order, and the end at a page
// that is not Ogg (nothing after it is looked at).
TEST_P(OggReaderTest, FedInPiecesGivesTheSamePackets) {
  const Case& c = GetParam();
  // OggFeed reports no page boundaries, so the expected packets are flattened into one list.
  std::vector<Packet> whole;
  for (const auto& p : c.pages) whole.insert(whole.end(), p.begin(), p.end());
  // Pieces of 1 and 2 bytes split every field, 7 cuts across fields, 27 matches the header length,
  // and the whole stream tests a single call.
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{27}, c.stream.size()}) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << size);
    OggFeed feed;
    std::vector<Packet> got;
    bool more = true;
    // Once feed returns false, no further bytes are fed. An empty stream skips the loop and leaves
    // more true, matching EndOfStream.
    for (std::size_t at = 0; at < c.stream.size() && more; at += size) {
      // The last piece is clipped to what remains, so a 30-byte stream in pieces of 7 ends with a
      // 2-byte piece.
      more = feed.feed(std::span(c.stream).subspan(at, std::min(size, c.stream.size() - at)), got);
    }
    EXPECT_EQ(got, whole);
    EXPECT_EQ(more, c.end == OggEnd::EndOfStream);
  }
}

// A full 255-byte segment has lacing value 255, which means the packet goes on into the next
// segment.
const Bytes BYTES_255 = bytes(255, 0x10);
const Bytes BYTES_45 = bytes(45, 0x80);

// Trace of the continuation case: the first page's lone 255 is unfinished and yields nothing. The
// second page adds 255 + 10 bytes to it for one 520-byte packet, then a separate 4-byte packet.
// Each test is named after its Case::name.
INSTANTIATE_TEST_SUITE_P(
    Pages, OggReaderTest,
    ::testing::Values(
        Case{"packets_of_a_page_in_order",
             page({3, 1, 2}, bytes(3, 1) + bytes(1, 9) + bytes(2, 20)),
             {{bytes(3, 1), bytes(1, 9), bytes(2, 20)}},
             OggEnd::EndOfStream},
        Case{"packet_split_over_two_pages_arrives_once_whole_with_the_second",
             page({255}, BYTES_255) + page({45}, BYTES_45),
             {{}, {BYTES_255 + BYTES_45}},
             OggEnd::EndOfStream},
        Case{"lacing_255_then_0_is_one_packet_of_255_bytes",
             page({255, 0}, BYTES_255),
             {{BYTES_255}},
             OggEnd::EndOfStream},
        Case{"continuation_then_more_packets_on_the_same_page",
             page({255}, BYTES_255) + page({255, 10, 4}, BYTES_255 + bytes(10, 50) + bytes(4, 70)),
             {{}, {BYTES_255 + BYTES_255 + bytes(10, 50), bytes(4, 70)}},
             OggEnd::EndOfStream},
        Case{"identification_and_comment_headers_are_skipped",
             page({std::uint8_t(HEAD.size())}, HEAD) + page({std::uint8_t(TAGS.size())}, TAGS) +
                 page({5}, bytes(5)),
             {{}, {}, {bytes(5)}},
             OggEnd::EndOfStream},
        Case{"header_names_count_only_as_the_first_8_of_at_least_8_bytes",
             page({7, 9}, text("OpusHea") + text("XOpusHead")),
             {{text("OpusHea"), text("XOpusHead")}},
             OggEnd::EndOfStream},
        Case{"empty_packets_are_skipped",
             page({0, 3, 0}, bytes(3)) + page({0}, {}),
             {{bytes(3)}, {}},
             OggEnd::EndOfStream},
        Case{"page_without_segments", page({}, {}) + page({2}, bytes(2)), {{}, {bytes(2)}},
             OggEnd::EndOfStream},
        Case{"bad_magic_ends_the_reader_and_nothing_after_it_is_read",
             page({2}, bytes(2)) + page({2}, bytes(2, 7), "OggT") + page({2}, bytes(2, 9)),
             {{bytes(2)}},
             OggEnd::BadMagic},
        Case{"garbage_before_the_first_page", text("RIFF") + page({2}, bytes(2)), {}, OggEnd::BadMagic},
        Case{"page_cut_in_its_body_delivers_nothing_of_itself",
             page({2}, bytes(2)) + cut(page({2, 4}, bytes(2, 5) + bytes(4, 9)), 3),
             {{bytes(2)}},
             OggEnd::EndOfStream},
        Case{"page_cut_in_its_segment_table", page({2}, bytes(2)) + cut(page({2, 4}, {}), 1), {{bytes(2)}},
             OggEnd::EndOfStream},
        Case{"page_cut_in_its_header", page({2}, bytes(2)) + cut(page({}, {}), 1), {{bytes(2)}},
             OggEnd::EndOfStream},
        Case{"unfinished_packet_at_the_end_is_dropped", page({2}, bytes(2)) + page({255}, BYTES_255), {{bytes(2)}, {}},
             OggEnd::EndOfStream},
        Case{"empty_stream", {}, {}, OggEnd::EndOfStream}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
