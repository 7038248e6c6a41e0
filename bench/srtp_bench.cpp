// SRTP protection of what the app sends, beside libsrtp2 (Debian's, whose
// crypto is NSS) on the same packets: a full video packet (12-byte header and
// a payload of RTP_PAYLOAD_MTU bytes) under both profiles, and a ~100-byte
// compound RTCP packet (sender report with one report block, SDES). Each
// iteration protects the packet in place with the next sequence number;
// encrypting ciphertext again costs what encrypting the payload does.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "zarvo_rtc_webrtc/rtp.hpp"
#include "zarvo_rtc_webrtc/srtp.hpp"

namespace {

using zarvo_rtc::srtp::Profile;
using Bytes = std::vector<std::uint8_t>;

// One fixed SSRC is written into the RTP header and into both RTCP parts, so both implementations
// protect packets from the same stream.
constexpr std::uint32_t SSRC = 0x1234ABCD;

// Builds a deterministic master key followed by its salt, so the app's sender and libsrtp2 are
// keyed identically; each byte is i*37+11 truncated to 8 bits, e.g. i=7 gives 270, which is stored
// as 14.
Bytes master() {
  Bytes key(zarvo_rtc::srtp::MASTER_KEY_SIZE + zarvo_rtc::srtp::MASTER_SALT_SIZE);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return key;
}

// The packet followed by room for any trailer.
Bytes video_packet() {
  Bytes payload(zarvo_rtc::rtp::RTP_PAYLOAD_MTU);
  // Payload bytes count up modulo 256, so every packet has the same content.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  Bytes packet;
  zarvo_rtc::rtp::write_packet({.payload_type = 96, .sequence = 1, .timestamp = 90000, .ssrc = SSRC}, payload, packet);
  return packet;
}

// Appends v most significant byte first, as network order requires.
void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Sender report with one report block (52 bytes), SDES with a 36-byte CNAME (48 bytes).
Bytes compound_rtcp() {
  // The sender report takes 4 header bytes, the SSRC and ten put32 words, 52 bytes in all; the
  // SDES part takes 4 header bytes, the SSRC, an item type and length byte, the 35 CNAME bytes and
  // a terminating zero, 46 bytes, padded to 48, so the buffer is 100 bytes.
  Bytes b{0x81, 200, 0x00, 0x0C};
  put32(b, SSRC);
  for (std::uint32_t v : {0xE8A1B2C3u, 0x44556677u, 90000u, 1200u, 1400000u}) put32(b, v);
  put32(b, 0x55555555);
  for (std::uint32_t v : {0x00000010u, 0x0001FFFFu, 12u, 0xB2C34455u, 65536u}) put32(b, v);
  b.insert(b.end(), {0x81, 202, 0x00, 0x0B});
  put32(b, SSRC);
  const std::string_view cname = "zarvo-host-0123456789abcdef@example";
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  b.push_back(0);
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

// Writes the big-endian RTP sequence number into header bytes 2 and 3, leaving the rest of the
// header as video_packet wrote it.
void set_sequence(Bytes& packet, std::uint16_t sequence) {
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
}

// Aborts instead of skipping, so a failing setup or protect call can never be reported as a fast
// result.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "srtp_bench: %s\n", what);
  std::abort();
}

// The profile is passed in; both implementations take the same master() bytes.
zarvo_rtc::srtp::Sender sender(Profile profile) {
  auto s = zarvo_rtc::srtp::Sender::create(profile, master());
  if (!s) fail("Sender::create failed");
  return std::move(*s);
}

void BM_ProtectRtp(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  auto s = sender(profile);
  Bytes buffer = video_packet();
  // size is the packet length alone, and the added tail gives protect_rtp room to append its
  // trailer in place.
  const std::size_t size = buffer.size();
  buffer.resize(size + zarvo_rtc::srtp::MAX_TRAILER_SIZE);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    // The uint16 counter wraps to 0 after 65535 iterations.
    set_sequence(buffer, ++sequence);
    auto out = s.protect_rtp(buffer, size);
    if (!out) fail("protect_rtp failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  // Only the packet bytes count toward throughput, not the appended trailer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(profile == Profile::Aes128CmHmacSha1_80 ? "_80, 1212 bytes" : "_32, 1212 bytes");
}
BENCHMARK(BM_ProtectRtp)->Arg(static_cast<int>(Profile::Aes128CmHmacSha1_80))
    ->Arg(static_cast<int>(Profile::Aes128CmHmacSha1_32));

void BM_ProtectRtcp(benchmark::State& state) {
  auto s = sender(Profile::Aes128CmHmacSha1_80);
  Bytes buffer = compound_rtcp();
  const std::size_t size = buffer.size();
  buffer.resize(size + zarvo_rtc::srtp::MAX_TRAILER_SIZE);
  for (auto _ : state) {
    auto out = s.protect_rtcp(buffer, size);
    if (!out) fail("protect_rtcp failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_ProtectRtcp);

// libsrtp2 with the same key, sending side.
class Libsrtp {
 public:
  explicit Libsrtp(srtp_profile_t profile) : key_(master()) {
    // A function-local static runs srtp_init once per process; every later construction checks the
    // cached status.
    static const srtp_err_status_t initialised = srtp_init();
    if (initialised != srtp_err_status_ok) fail("srtp_init failed");
    srtp_policy_t policy{};
    if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile) != srtp_err_status_ok ||
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile) != srtp_err_status_ok) {
      fail("libsrtp refused the profile");
    }
    // ssrc_any_outbound lets this one session protect outgoing packets of any SSRC, so SSRC needs
    // no registration.
    policy.ssrc.type = ssrc_any_outbound;
    // policy.key points into key_, which is kept as a member for the session's whole life.
    policy.key = key_.data();
    if (srtp_create(&session_, &policy) != srtp_err_status_ok) fail("srtp_create failed");
  }
  ~Libsrtp() { srtp_dealloc(session_); }
  // Copying is deleted because two copies would each call srtp_dealloc on the same session.
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;
  srtp_t session() const { return session_; }

 private:
  Bytes key_;
  srtp_t session_ = nullptr;
};

void BM_LibsrtpProtectRtp(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  // Maps the app's profile enum onto the matching libsrtp2 profile, so both benchmarks run the
  // same suite for each Arg.
  Libsrtp l(profile == Profile::Aes128CmHmacSha1_80 ? srtp_profile_aes128_cm_sha1_80 : srtp_profile_aes128_cm_sha1_32);
  Bytes buffer = video_packet();
  // int because srtp_protect takes and returns the length through an int pointer.
  const int size = static_cast<int>(buffer.size());
  buffer.resize(buffer.size() + SRTP_MAX_TRAILER_LEN);
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    set_sequence(buffer, ++sequence);
    // len is reset every iteration because srtp_protect writes the protected length, trailer
    // included, back into it; starting from that value would treat the previous trailer as
    // payload.
    int len = size;
    if (srtp_protect(l.session(), buffer.data(), &len) != srtp_err_status_ok) fail("srtp_protect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  // iterations() is widened before the multiplication so the int size cannot overflow the product.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.SetLabel(profile == Profile::Aes128CmHmacSha1_80 ? "_80, 1212 bytes" : "_32, 1212 bytes");
}
BENCHMARK(BM_LibsrtpProtectRtp)->Arg(static_cast<int>(Profile::Aes128CmHmacSha1_80))
    ->Arg(static_cast<int>(Profile::Aes128CmHmacSha1_32));

void BM_LibsrtpProtectRtcp(benchmark::State& state) {
  Libsrtp l(srtp_profile_aes128_cm_sha1_80);
  Bytes buffer = compound_rtcp();
  const int size = static_cast<int>(buffer.size());
  buffer.resize(buffer.size() + SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    int len = size;
    if (srtp_protect_rtcp(l.session(), buffer.data(), &len) != srtp_err_status_ok) fail("srtp_protect_rtcp failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(BM_LibsrtpProtectRtcp);

}  // namespace
