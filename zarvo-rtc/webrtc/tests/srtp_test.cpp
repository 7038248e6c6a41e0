#include "zarvo_rtc_webrtc/srtp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "srtp_keys.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

// Every allocation of this program is counted: OpenSSL's through its memory
// hooks (which must be set before its first allocation, so at static
// initialisation) and ours through operator new.
namespace {
std::atomic<std::size_t> allocations{0};
void* counted_malloc(std::size_t n, const char*, int) {
  ++allocations;
  return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
  ++allocations;
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }
const bool counting_openssl = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free) == 1;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// g++ takes the replaced pair for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace zarvo_rtc::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr Profile PROFILES[] = {Profile::Aes128CmHmacSha1_80, Profile::Aes128CmHmacSha1_32};
const char* name(Profile p) { return p == Profile::Aes128CmHmacSha1_80 ? "_80" : "_32"; }

constexpr std::uint32_t SSRC_A = 0x1234ABCD;
constexpr std::uint32_t SSRC_B = 0xCAFE0001;

// A master key and salt (30 bytes) with no pattern that could hide a byte-order mistake.
const Bytes MASTER = from_hex("E1F97A0D3E018BE0D64FA32C06DE4139" "0EC675AD498AFEEBB6960B3AABE6");

// An RTP packet: the fixed header, then `payload_size` bytes that differ per sequence number.
Bytes rtp_packet(std::uint16_t sequence, std::size_t payload_size, std::uint32_t ssrc = SSRC_A) {
  Bytes payload(payload_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + sequence);
  Bytes packet;
  rtp::write_packet({.marker = payload_size % 2 == 0, .payload_type = 96, .sequence = sequence,
                     .timestamp = 3000u * sequence, .ssrc = ssrc},
                    payload, packet);
  return packet;
}

// Two CSRCs and a one-byte header extension (one element, then padding) before a 40-byte payload.
Bytes rtp_with_csrcs_and_extension(std::uint16_t sequence) {
  Bytes packet = rtp_packet(sequence, 0);
  packet[0] |= 0x10 | 2;
  put32(packet, 0x11111111);
  put32(packet, 0x22222222);
  packet.insert(packet.end(), {0xBE, 0xDE, 0x00, 0x01, 0x12, 0xAB, 0xCD, 0x00});
  const Bytes payload = rtp_packet(sequence, 40);
  packet.insert(packet.end(), payload.begin() + rtp::HEADER_SIZE, payload.end());
  return packet;
}

// A compound RTCP packet as a sender writes it: a sender report without
// report blocks, then an SDES with the sender's CNAME (60 bytes).
Bytes sender_report_and_sdes(std::uint32_t ssrc) {
  Bytes b{0x80, 200, 0x00, 0x06};
  put32(b, ssrc);
  put32(b, 0xE8A1B2C3);  // NTP time
  put32(b, 0x44556677);
  put32(b, 90000);  // RTP time
  put32(b, 120);    // packets
  put32(b, 140000);  // octets
  b.insert(b.end(), {0x81, 202, 0x00, 0x07});
  put32(b, ssrc);
  const std::string_view cname = "zarvo-host@example";
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  b.insert(b.end(), {0, 0, 0, 0});  // the end of the item list, padded to a word
  return b;
}

// A libsrtp2 session with the same master key, one direction: the reference
// for what a receiver accepts and for what a sender writes.
class Libsrtp {
 public:
  enum class Side { Sender, Receiver };

  Libsrtp(Profile profile, Side side) : key_(MASTER) {
    static const srtp_err_status_t initialised = srtp_init();
    EXPECT_EQ(initialised, srtp_err_status_ok);
    const srtp_profile_t p =
        profile == Profile::Aes128CmHmacSha1_80 ? srtp_profile_aes128_cm_sha1_80 : srtp_profile_aes128_cm_sha1_32;
    srtp_policy_t policy{};
    EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p), srtp_err_status_ok);
    EXPECT_EQ(srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p), srtp_err_status_ok);
    policy.ssrc.type = side == Side::Sender ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = key_.data();
    policy.allow_repeat_tx = 1;  // a retransmission is protected again, with its first index
    policy.window_size = 0x7FFF;  // the largest: packets may come back from far behind
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Libsrtp() { srtp_dealloc(session_); }
  Libsrtp(const Libsrtp&) = delete;
  Libsrtp& operator=(const Libsrtp&) = delete;

  // The packet after srtp_protect / srtp_unprotect (or their RTCP forms), or
  // the status they failed with.
  std::pair<srtp_err_status_t, Bytes> protect_rtp(Bytes p) { return run(srtp_protect, std::move(p)); }
  std::pair<srtp_err_status_t, Bytes> protect_rtcp(Bytes p) { return run(srtp_protect_rtcp, std::move(p)); }
  std::pair<srtp_err_status_t, Bytes> unprotect_rtp(Bytes p) { return run(srtp_unprotect, std::move(p)); }
  std::pair<srtp_err_status_t, Bytes> unprotect_rtcp(Bytes p) { return run(srtp_unprotect_rtcp, std::move(p)); }

 private:
  template <typename F>
  std::pair<srtp_err_status_t, Bytes> run(F f, Bytes p) {
    const std::size_t size = p.size();
    p.resize(size + SRTP_MAX_TRAILER_LEN);
    int len = static_cast<int>(size);
    const srtp_err_status_t status = f(session_, p.data(), &len);
    p.resize(status == srtp_err_status_ok ? static_cast<std::size_t>(len) : size);
    return {status, std::move(p)};
  }

  Bytes key_;
  srtp_t session_ = nullptr;
};

Sender make_sender(Profile profile) {
  auto sender = Sender::create(profile, MASTER);
  EXPECT_TRUE(sender.has_value()) << to_string(sender.error());
  return std::move(*sender);
}

// Protects `packet` with `room` bytes to spare, in a buffer of exactly that
// size (so that the sanitizers see any write past it).
std::pair<std::expected<std::size_t, Error>, Bytes> protect(Sender& sender, bool rtcp, const Bytes& packet,
                                                            std::size_t room) {
  Bytes buffer(packet.size() + room);
  std::ranges::copy(packet, buffer.begin());
  auto size = rtcp ? sender.protect_rtcp(buffer, packet.size()) : sender.protect_rtp(buffer, packet.size());
  if (size) buffer.resize(*size);
  return {size, buffer};
}

// ---- key derivation and keystream, against the RFC 3711 vectors

TEST(SrtpKeys, DerivesTheSessionKeysOfTheReferenceVectors) {
  const Bytes master_key = from_hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes master_salt = from_hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Case {
    keys::Label label;
    const char* want;
  };
  const Case cases[] = {
      {keys::Label::RtpEncryption, "C61E7A93744F39EE10734AFE3FF7A087"},
      {keys::Label::RtpAuthentication, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
      {keys::Label::RtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
  };
  for (const auto& c : cases) {
    const Bytes want = from_hex(c.want);
    Bytes out(want.size(), 0xAA);
    ASSERT_TRUE(keys::derive(std::span<const std::uint8_t, MASTER_KEY_SIZE>(master_key.data(), MASTER_KEY_SIZE),
                             std::span<const std::uint8_t, MASTER_SALT_SIZE>(master_salt.data(), MASTER_SALT_SIZE),
                             c.label, out));
    EXPECT_EQ(out, want) << "label " << int(c.label);
  }
}

// The keystream of one packet as long as the counter's 16 bits allow, checked at both ends.
TEST(SrtpKeys, CounterModeKeystreamOfTheReferenceVectors) {
  const Bytes key = from_hex("2B7E151628AED2A6ABF7158809CF4F3C");
  const Bytes iv = from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  Bytes stream(0xFF02 * keys::BLOCK_SIZE, 0);
  ASSERT_TRUE(keys::apply_keystream(std::span<const std::uint8_t, 16>(key.data(), 16),
                                    std::span<const std::uint8_t, 16>(iv.data(), 16), stream));
  struct Case {
    std::size_t block;
    const char* want;
  };
  const Case cases[] = {
      {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
      {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xFEFF, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
      {0xFF00, "362B7C3C6773516318A077D7FC5073AE"}, {0xFF01, "6A2CC3787889374FBEB4C81B17BA6C44"},
  };
  for (const auto& c : cases) {
    const auto begin = stream.begin() + static_cast<std::ptrdiff_t>(c.block * keys::BLOCK_SIZE);
    EXPECT_EQ(Bytes(begin, begin + keys::BLOCK_SIZE), from_hex(c.want)) << "block " << c.block;
  }
}

// ---- protection, against libsrtp2

// One packet sent: RTP or RTCP, and whether the receiver gets it.
struct Send {
  bool rtcp = false;
  Bytes packet;
  bool delivered = true;
  std::uint32_t srtcp_index = 0;  // RTCP: the index it must carry
};
Send rtp(Bytes packet, bool delivered = true) { return {false, std::move(packet), delivered, 0}; }
Send rtcp(Bytes packet, std::uint32_t index) { return {true, std::move(packet), true, index}; }

// Each case runs on a fresh sender and a fresh libsrtp receiver and sender.
// Every RTP packet leaves in the bytes libsrtp's srtp_protect writes for it
// (RTCP: see below), every RTCP packet with its index, and every packet
// delivered comes back from libsrtp's unprotect as it went in.
TEST(SrtpSender, LibsrtpUnprotectsWhatItProtectsAndWritesTheSameRtp) {
  struct Case {
    const char* name;
    std::vector<Send> sends;
  };
  const Case cases[] = {
      {"no payload", {rtp(rtp_packet(1, 0))}},
      {"CSRCs and a one-byte header extension", {rtp(rtp_with_csrcs_and_extension(2))}},
      {"1,200-byte payload", {rtp(rtp_packet(3, 1200))}},
      {"sequence wraps 65535 to 0: the rollover counter moves",
       {rtp(rtp_packet(65534, 100)), rtp(rtp_packet(65535, 100)), rtp(rtp_packet(0, 100)), rtp(rtp_packet(1, 100))}},
      {"a packet lost before the wrap is retransmitted after it with its first index",
       {rtp(rtp_packet(65534, 100)), rtp(rtp_packet(65535, 100), false), rtp(rtp_packet(0, 100)),
        rtp(rtp_packet(1, 100)), rtp(rtp_packet(65535, 100)), rtp(rtp_packet(2, 100))}},
      {"a retransmission from far before the wrap leaves the rollover counter where it was",
       {rtp(rtp_packet(59999, 100)), rtp(rtp_packet(60000, 100), false), rtp(rtp_packet(10000, 100)),
        rtp(rtp_packet(20000, 100)), rtp(rtp_packet(60000, 100)), rtp(rtp_packet(30000, 100))}},
      {"a jump of exactly half the sequence space goes forward",
       {rtp(rtp_packet(65535, 100)), rtp(rtp_packet(0, 100)), rtp(rtp_packet(100, 100)),
        rtp(rtp_packet(32868, 100))}},
      {"each SSRC has its own rollover counter",
       {rtp(rtp_packet(65535, 60, SSRC_A)), rtp(rtp_packet(10, 60, SSRC_B)), rtp(rtp_packet(0, 60, SSRC_A)),
        rtp(rtp_packet(11, 60, SSRC_B)), rtp(rtp_packet(1, 60, SSRC_A))}},
      {"before the first wrap, a sequence far above the first one is not from an earlier rollover",
       {rtp(rtp_packet(100, 50)), rtp(rtp_packet(60000, 50)), rtp(rtp_packet(101, 50))}},
      {"a sequence starting high wraps in its first rollover",
       {rtp(rtp_packet(40000, 50)), rtp(rtp_packet(39999, 50)), rtp(rtp_packet(7000, 50)), rtp(rtp_packet(8000, 50))}},
      {"compound sender report and SDES", {rtcp(sender_report_and_sdes(SSRC_A), 0)}},
      {"the SRTCP index counts per sender SSRC",
       {rtcp(sender_report_and_sdes(SSRC_A), 0), rtcp(sender_report_and_sdes(SSRC_A), 1),
        rtcp(sender_report_and_sdes(SSRC_B), 0), rtcp(sender_report_and_sdes(SSRC_A), 2),
        rtcp(sender_report_and_sdes(SSRC_B), 1)}},
  };
  for (const Profile profile : PROFILES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << name(profile) << ": " << c.name);
      Sender sender = make_sender(profile);
      Libsrtp reference(profile, Libsrtp::Side::Sender);
      Libsrtp receiver(profile, Libsrtp::Side::Receiver);
      for (std::size_t i = 0; i < c.sends.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        const Send& send = c.sends[i];
        const std::size_t trailer = send.rtcp ? MAX_TRAILER_SIZE : rtp_tag_size(profile);
        const auto [size, out] = protect(sender, send.rtcp, send.packet, trailer);
        ASSERT_TRUE(size.has_value()) << to_string(size.error());
        ASSERT_EQ(*size, send.packet.size() + trailer);

        if (send.rtcp) {
          EXPECT_EQ(be32(out.data() + send.packet.size()), 0x8000'0000u | send.srtcp_index) << "E flag and index";
        } else {
          const auto [status, theirs] = reference.protect_rtp(send.packet);
          ASSERT_EQ(status, srtp_err_status_ok);
          EXPECT_EQ(out, theirs) << "libsrtp's bytes";
        }

        if (!send.delivered) continue;
        const auto [status, back] = send.rtcp ? receiver.unprotect_rtcp(out) : receiver.unprotect_rtp(out);
        EXPECT_EQ(status, srtp_err_status_ok);
        EXPECT_EQ(back, send.packet);
      }
    }
  }
}

// libsrtp numbers a sender's SRTCP packets from 1; RFC 3711 and we from 0.
// Beyond that the bytes are the same: our second packet is its first.
TEST(SrtpSender, WritesTheSameRtcpAsLibsrtpOneIndexLater) {
  for (const Profile profile : PROFILES) {
    SCOPED_TRACE(name(profile));
    Sender sender = make_sender(profile);
    Libsrtp reference(profile, Libsrtp::Side::Sender);
    const Bytes packet = sender_report_and_sdes(SSRC_A);
    ASSERT_TRUE(protect(sender, true, packet, MAX_TRAILER_SIZE).first.has_value());
    for (int i = 0; i < 3; ++i) {
      const auto [size, ours] = protect(sender, true, packet, MAX_TRAILER_SIZE);
      ASSERT_TRUE(size.has_value()) << to_string(size.error());
      const auto [status, theirs] = reference.protect_rtcp(packet);
      ASSERT_EQ(status, srtp_err_status_ok);
      EXPECT_EQ(ours, theirs) << "index " << i + 1;
    }
  }
}

// ---- errors

TEST(SrtpSender, RefusesAMasterKeyAndSaltOfTheWrongSize) {
  for (const std::size_t size : {0, 16, 29, 31, 46}) {
    const auto sender = Sender::create(Profile::Aes128CmHmacSha1_80, Bytes(size, 1));
    ASSERT_FALSE(sender.has_value()) << size;
    EXPECT_EQ(sender.error(), Error{Error::Invalid{"srtp master key and salt of " + std::to_string(size) +
                                                   " bytes is not 30"}});
  }
}

// A refused packet leaves its buffer as it was and the sender too: the
// packets after it are protected as if it had never been offered.
TEST(SrtpSender, RefusesWhatIsNoPacketOrDoesNotFitItsBuffer) {
  const std::uint16_t sequence = 40000;  // would put a later sequence 1 one rollover up, were it remembered
  auto version1 = rtp_packet(sequence, 20);
  version1[0] = (version1[0] & 0x3F) | 0x40;
  auto csrcs_past_end = rtp_packet(sequence, 4);
  csrcs_past_end[0] |= 3;
  auto extension_header_past_end = rtp_packet(sequence, 3);  // one byte short of the extension's header
  extension_header_past_end[0] |= 0x10;
  auto extension_past_end = rtp_packet(sequence, 0);
  extension_past_end[0] |= 0x10;
  extension_past_end.insert(extension_past_end.end(), {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4});
  auto rtcp_version0 = sender_report_and_sdes(SSRC_A);
  rtcp_version0[0] &= 0x3F;

  // Only the room for the tag depends on the profile; the rest run under _80.
  constexpr Profile P80 = Profile::Aes128CmHmacSha1_80;
  constexpr Profile P32 = Profile::Aes128CmHmacSha1_32;
  struct Case {
    const char* name;
    Profile profile;
    bool rtcp;
    Bytes packet;
    std::size_t room;
    std::size_t size;  // the size passed; the packet's own when 0
    Error::Value want;
  };
  const Case cases[] = {
      {"rtp shorter than its header", P80, false, Bytes(rtp::HEADER_SIZE - 1, 0x80), 10, 0,
       Error::Malformed{"rtp packet of 11 bytes is shorter than its 12-byte header"}},
      {"rtp version 1", P80, false, version1, 10, 0, Error::Malformed{"rtp version 1 is not 2"}},
      {"CSRCs past the end", P80, false, csrcs_past_end, 10, 0,
       Error::Malformed{"rtp packet of 16 bytes is too short for its 3 CSRCs"}},
      {"extension header past the end", P80, false, extension_header_past_end, 10, 0,
       Error::Malformed{"rtp packet of 15 bytes is too short for its header extension"}},
      {"extension length past the end", P80, false, extension_past_end, 10, 0,
       Error::Malformed{"rtp header extension of 8 bytes runs past the 20-byte packet"}},
      {"rtp buffer without room for the 80-bit tag", P80, false, rtp_packet(sequence, 20), 9, 0,
       Error::Invalid{"41-byte buffer has no room for 10 bytes after the 32-byte rtp packet"}},
      {"rtp buffer without room for the 32-bit tag", P32, false, rtp_packet(sequence, 20), 3, 0,
       Error::Invalid{"35-byte buffer has no room for 4 bytes after the 32-byte rtp packet"}},
      {"rtp larger than its buffer", P80, false, rtp_packet(sequence, 20), 10, 43,
       Error::Invalid{"rtp packet of 43 bytes is larger than its 42-byte buffer"}},
      {"rtp larger than a datagram", P80, false, rtp_packet(sequence, MAX_PACKET_SIZE + 1 - rtp::HEADER_SIZE), 10, 0,
       Error::Invalid{"rtp packet of 65536 bytes is larger than a datagram"}},
      {"rtcp shorter than its header", P80, true, Bytes{0x80, 200, 0, 1, 0, 0, 0}, 14, 0,
       Error::Malformed{"rtcp packet of 7 bytes is shorter than its 8-byte header"}},
      {"rtcp version 0", P80, true, rtcp_version0, 14, 0, Error::Malformed{"rtcp version 0 is not 2"}},
      {"rtcp buffer without room for index and tag", P32, true, sender_report_and_sdes(SSRC_A), 13, 0,
       Error::Invalid{"73-byte buffer has no room for 14 bytes after the 60-byte rtcp packet"}},
  };
  for (const Profile profile : PROFILES) {
    Sender sender = make_sender(profile);
    for (const auto& c : cases) {
      if (c.profile != profile) continue;
      SCOPED_TRACE(c.name);
      Bytes buffer = c.packet;
      buffer.resize(c.packet.size() + c.room, 0xEE);
      const Bytes before = buffer;
      const std::size_t size = c.size == 0 ? c.packet.size() : c.size;
      const auto out = c.rtcp ? sender.protect_rtcp(buffer, size) : sender.protect_rtp(buffer, size);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), Error{c.want}) << to_string(out.error());
      EXPECT_EQ(buffer, before);
    }
    SCOPED_TRACE(name(profile));
    Libsrtp receiver(profile, Libsrtp::Side::Receiver);
    const Bytes next = rtp_packet(1, 20);
    const auto [size, out] = protect(sender, false, next, rtp_tag_size(profile));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(receiver.unprotect_rtp(out), std::make_pair(srtp_err_status_ok, next)) << "rollover counter untouched";
    const auto [rtcp_size, rtcp_out] = protect(sender, true, sender_report_and_sdes(SSRC_A), MAX_TRAILER_SIZE);
    ASSERT_TRUE(rtcp_size.has_value());
    EXPECT_EQ(be32(rtcp_out.data() + *rtcp_size - MAX_TRAILER_SIZE), 0x8000'0000u) << "SRTCP index untouched";
  }
}

// ---- cost

// Once a sender has seen an SSRC, its packets cost no allocation (ours or the crypto library's).
TEST(SrtpSender, ProtectsWithoutAllocating) {
  ASSERT_TRUE(counting_openssl) << "OpenSSL allocated before its memory hooks were set";
  for (const Profile profile : PROFILES) {
    Sender sender = make_sender(profile);
    Bytes rtp_buffer = rtp_packet(65500, 1200);
    const std::size_t rtp_size = rtp_buffer.size();
    rtp_buffer.resize(rtp_size + rtp_tag_size(profile));
    Bytes rtcp_buffer = sender_report_and_sdes(SSRC_A);
    const std::size_t rtcp_size = rtcp_buffer.size();
    rtcp_buffer.resize(rtcp_size + MAX_TRAILER_SIZE);
    ASSERT_TRUE(sender.protect_rtp(rtp_buffer, rtp_size).has_value());
    ASSERT_TRUE(sender.protect_rtcp(rtcp_buffer, rtcp_size).has_value());

    const std::size_t before = allocations.load();
    bool ok = true;
    for (std::uint16_t sequence = 65501; sequence != 100; ++sequence) {  // through a wrap
      rtp_buffer[2] = static_cast<std::uint8_t>(sequence >> 8);
      rtp_buffer[3] = static_cast<std::uint8_t>(sequence);
      ok = ok && sender.protect_rtp(rtp_buffer, rtp_size).has_value() &&
           sender.protect_rtcp(rtcp_buffer, rtcp_size).has_value();
    }
    const std::size_t after = allocations.load();
    ASSERT_TRUE(ok);
    EXPECT_EQ(after - before, 0u) << name(profile);
  }
}

}  // namespace
}  // namespace zarvo_rtc::srtp
