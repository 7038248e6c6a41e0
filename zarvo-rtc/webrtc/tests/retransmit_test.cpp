/*
 * Tests three parts of the retransmission path: the store that keeps recently sent packets for
 * lookup by 16-bit sequence number, the policy that decides whether a NACKed packet may be resent
 * now, and the SDP helper that finds the rtx payload type and SSRC paired with a media stream.
 * Each test runs a table of cases and prints the case name with any failing check. The store test
 * also checks that kept packets share ownership of their frame's buffer until the store is
 * cleared.
 */
#include "retransmit_policy.hpp"
#include "retransmit_store.hpp"
#include "sdp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <variant>
#include <algorithm>
#include <vector>

namespace zarvo_rtc::webrtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Flattens a kept packet into one vector: its payload bytes, then the low byte of its timestamp,
// then its marker, so one comparison checks all three. Gives nullopt when the store holds nothing
// for that number.
std::optional<Bytes> found(const RetransmitStore& store, std::uint16_t sequence) {
  const auto* kept = store.find(sequence);
  if (!kept) return std::nullopt;
  Bytes out(kept->payload.begin(), kept->payload.end());
  out.push_back(static_cast<std::uint8_t>(kept->timestamp));
  out.push_back(kept->marker);
  return out;
}

// A NACK finds the packet of exactly that number while it is among the last
// CAPACITY kept, across the wrap of the numbers; never one of the same slot.
TEST(RetransmitStore, FindsExactlyTheRecentPackets) {
  constexpr auto N = RetransmitStore::CAPACITY;
  RetransmitStore store;
  // Numbers from 65500 on, past the wrap: packet k holds the byte k.
  constexpr std::uint16_t FIRST = 65500;
  constexpr std::size_t SENT = N + 100;
  // One frame's buffer holds every payload: packet k's is the byte k.
  std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[SENT]);
  for (std::size_t k = 0; k < SENT; ++k) buffer[k] = static_cast<std::uint8_t>(k);
  for (std::size_t k = 0; k < SENT; ++k) {
    // Each packet carries the shared buffer as its owner, a one-byte view of byte k, timestamp 1
    // and a marker on odd k, so found gives {k, 1, k % 2}.
    store.keep(static_cast<std::uint16_t>(FIRST + k), {buffer, {buffer.get() + k, 1}, 1, k % 2 == 1});
  }
  const std::weak_ptr<std::uint8_t[]> frame = buffer;
  // Dropping the test's own reference leaves the store's copies as the only owners, which the weak
  // pointer checks later.
  buffer.reset();
  struct Case {
    const char* name;
    std::size_t k;  // the packet's place in what was sent
    bool kept;
  };
  // With SENT = N + 100, the kept range is k = 100 to N + 99. k = 99 falls just outside it and k =
  // 0 far outside, and k = 36 is sequence 0, the first number after the wrap.
  const Case cases[] = {
      {"newest", SENT - 1, true},
      {"oldest still kept", SENT - N, true},
      {"first after the wrap", 36, false},  // 65536 - 65500: pushed out by 36 + N
      {"pushed out", SENT - N - 1, false},
      {"first ever", 0, false},
  };
  for (const auto& c : cases) {
    const auto sequence = static_cast<std::uint16_t>(FIRST + c.k);
    const auto bytes = found(store, sequence);
    EXPECT_EQ(bytes.has_value(), c.kept) << c.name;
    if (bytes) {
      EXPECT_EQ(*bytes, (Bytes{static_cast<std::uint8_t>(c.k), 1, static_cast<std::uint8_t>(c.k % 2)})) << c.name;
    }
  }
  // The number one past the newest was never kept, so it must not match an older packet.
  EXPECT_FALSE(found(store, static_cast<std::uint16_t>(FIRST + SENT))) << "never sent";

  EXPECT_FALSE(frame.expired()) << "the kept payloads hold their frame";
  store.clear();
  EXPECT_FALSE(found(store, static_cast<std::uint16_t>(FIRST + SENT - 1))) << "cleared";
  EXPECT_TRUE(frame.expired()) << "and let it go when cleared";
}

using namespace std::chrono_literals;

// Each case is a short history of what was sent, what the reports told and
// what was asked for, with what the policy answered each ask.
TEST(RetransmitPolicy, OncePerRoundTripAndWithinItsShareOfTheMedia) {
  struct Media {
    std::size_t bytes;
  };
  struct Rtt {
    std::chrono::nanoseconds rtt;
  };
  struct Ask {
    std::uint16_t sequence;
    std::size_t bytes;
    std::chrono::milliseconds at;
    bool sent;
  };
  using Step = std::variant<Media, Rtt, Ask>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Media adds half its bytes to a budget, capped at BURST, and an allowed ask spends its bytes. A
  // number allowed once is refused until the interval has passed: the last round trip, but at
  // least the minimum (10 ms, as the cases show). For example, Media{400} gives 200, so an ask for
  // 300 is refused and one for 200 then fits exactly.
  const Case cases[] = {
      {"nothing sent yet pays for nothing", {Ask{1, 100, 0ms, false}}},
      {"half of the media pays", {Media{1000}, Ask{1, 500, 0ms, true}, Ask{2, 1, 0ms, false}}},
      {"the same packet twice in one NACK goes once",
       {Media{4000}, Ask{7, 100, 0ms, true}, Ask{7, 100, 0ms, false}, Ask{8, 100, 0ms, true}}},
      {"no report yet: once per minimum interval",
       {Media{4000}, Ask{7, 100, 0ms, true}, Ask{7, 100, 9ms, false}, Ask{7, 100, 10ms, true}}},
      {"a round trip shorter than the minimum counts as the minimum",
       {Media{4000}, Rtt{1ms}, Ask{7, 100, 0ms, true}, Ask{7, 100, 9ms, false}, Ask{7, 100, 10ms, true}}},
      {"once per reported round trip",
       {Media{4000}, Rtt{50ms}, Ask{7, 100, 0ms, true}, Ask{7, 100, 10ms, false}, Ask{7, 100, 49ms, false},
        Ask{7, 100, 50ms, true}}},
      {"a later report moves the interval",
       {Media{4000}, Rtt{50ms}, Ask{7, 100, 0ms, true}, Rtt{20ms}, Ask{7, 100, 20ms, true}}},
      {"a refused packet costs nothing and is not counted as sent",
       {Media{400}, Ask{1, 300, 0ms, false}, Ask{2, 200, 0ms, true}, Media{200}, Ask{1, 100, 1ms, true}}},
      {"packets sharing a slot are told apart by number",
       {Media{4000}, Ask{3, 100, 0ms, true}, Ask{3 + RetransmitPolicy::REMEMBERED, 100, 0ms, true},
        Ask{3, 100, 1ms, true}}},
      {"across the wrap", {Media{4000}, Ask{65535, 100, 0ms, true}, Ask{0, 100, 0ms, true}, Ask{65535, 100, 5ms, false}}},
      {"the bucket holds at most a burst",
       {Media{100 * RetransmitPolicy::BURST}, Ask{1, RetransmitPolicy::BURST, 0ms, true}, Ask{2, 1, 0ms, false}}},
  };
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  for (const auto& c : cases) {
    // A new policy for each case, so no budget or remembered number carries from one history into
    // the next.
    RetransmitPolicy policy;
    int step = 0;
    for (const auto& s : c.steps) {
      ++step;
      if (const auto* m = std::get_if<Media>(&s)) policy.media_sent(m->bytes);
      if (const auto* r = std::get_if<Rtt>(&s)) policy.round_trip(r->rtt);
      if (const auto* a = std::get_if<Ask>(&s)) {
        // Only asks are checked. Media and round-trip steps just change the policy's state, and
        // the step count in the message locates a failing ask.
        EXPECT_EQ(policy.allow(a->sequence, a->bytes, t0 + a->at), a->sent) << c.name << ", step " << step;
      }
    }
  }
}

// A viewer that asks for its whole history every 10 ms for a minute (60000
// packets, each number once) gets half the media again, no more, and no
// packet twice within the interval.
TEST(RetransmitPolicy, AStormGetsAtMostItsShare) {
  RetransmitPolicy policy;
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  constexpr std::size_t PACKET = 1200;
  // Starting at 60000, the 60000 packets sent run up to 54463 after the wrap, so no number is used
  // twice and last_copy can be keyed by number alone.
  std::uint16_t next = 60000;
  std::size_t media = 0;
  std::size_t resent = 0;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> last_copy(65536);
  // Smallest gap seen between two copies of the same number. It starts at an hour, far above any
  // gap a minute of ticks can produce.
  std::chrono::nanoseconds closest = 1h;
  for (int tick = 0; tick < 6000; ++tick) {
    const auto now = t0 + tick * 10ms;
    // 1.2 Mbit/s: ten packets per 10 ms (wrapping past 65535).
    for (int i = 0; i < 10; ++i, ++next) {
      policy.media_sent(PACKET);
      media += PACKET;
    }
    // Every tick asks again for each of the last REMEMBERED numbers, so the policy must refuse
    // repeats and ration the rest.
    for (std::size_t back = 1; back <= RetransmitPolicy::REMEMBERED; ++back) {
      const auto sequence = static_cast<std::uint16_t>(next - back);
      if (!policy.allow(sequence, PACKET, now)) continue;
      resent += PACKET;
      if (last_copy[sequence]) closest = std::min<std::chrono::nanoseconds>(closest, now - *last_copy[sequence]);
      last_copy[sequence] = now;
    }
  }
  // The media totals 60000 × 1200 = 72,000,000 bytes, so at most 36,000,000 may be resent.
  EXPECT_LE(resent, media / 2);
  // At most one burst may still sit unspent in the budget at the end.
  EXPECT_GE(resent, media / 2 - RetransmitPolicy::BURST) << "the share is used, not starved";
  EXPECT_GE(closest, RetransmitPolicy::MIN_INTERVAL);
}

// The retransmission stream our offer pairs with the media, taken only when
// the answer lists it.
TEST(RtxPairing, FromTheOfferWhenTheAnswerTakesIt) {
  // The video section pairs rtx 96 with H264 102 and rtx 97 with AV1 45. The FID group names
  // 3004971245 as the media SSRC and 3117409185 as its rtx stream.
  const std::string offer =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\na=ssrc:5 cname:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 96 45 97\r\n"
      "a=rtpmap:102 H264/90000\r\na=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n"
      "a=rtpmap:45 AV1/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 rtx-time=3000;apt=45\r\n"
      "a=ssrc-group:FID 3004971245 3117409185\r\n";
  const std::string takes_rtx =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:102 H264/90000\r\na=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\n";
  // Uses bare newlines and lists 97 as rtx without an apt, so its pairing with 45 must come from
  // the offer.
  const std::string takes_av1_rtx =
      "v=0\nm=audio 9 UDP/TLS/RTP/SAVPF 111\nm=video 9 UDP/TLS/RTP/SAVPF 45 97\na=rtpmap:97 rtx/90000\n";
  const std::string no_rtx =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n";
  // Lists 96 on the m-line but gives it no rtpmap, which does not count as taking rtx.
  const std::string listed_unmapped =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:102 H264/90000\r\n";
  // The same sections in swapped order; with video first, no pairing is found.
  const std::string video_first =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:96 rtx/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  struct Case {
    const char* name;
    const std::string& answer;
    std::uint32_t ssrc;
    std::uint8_t payload_type;
    std::optional<sdp::RtxPairing> pairing;
  };
  const Case cases[] = {
      {"taken", takes_rtx, 3004971245u, 102, sdp::RtxPairing{96, 3117409185u}},
      {"the rtx of the codec sent, apt among other parameters", takes_av1_rtx, 3004971245u, 45,
       sdp::RtxPairing{97, 3117409185u}},
      {"the answer lists no rtx", no_rtx, 3004971245u, 102, std::nullopt},
      {"the answer lists the number but not as rtx", listed_unmapped, 3004971245u, 102, std::nullopt},
      {"the answer's sections are elsewhere", video_first, 3004971245u, 102, std::nullopt},
      {"another stream's ssrc", takes_rtx, 3117409185u, 102, std::nullopt},
      {"a codec the offer pairs with no rtx", takes_rtx, 3004971245u, 111, std::nullopt},
      {"no answer", "", 3004971245u, 102, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp::rtx_pairing(offer, c.answer, c.ssrc, c.payload_type), c.pairing) << c.name;
}

}  // namespace
}  // namespace zarvo_rtc::webrtc::detail
