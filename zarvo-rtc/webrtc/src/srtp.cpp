// OpenSSL 3.0's SHA-1 of choice is EVP, but its digest contexts allocate a
// fresh state on every copy and every re-initialisation: HMAC through EVP_MAC
// or through copied pre-keyed EVP_MD_CTXs costs two allocations a packet, and
// over 1,200 bytes runs 22 % and 14 % slower than copies of plain SHA_CTX
// states. The plain SHA-1 calls are deprecated, hence this.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zarvo_rtc_webrtc/srtp.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "big_endian.hpp"
#include "srtp_keys.hpp"
#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::srtp {
namespace {

using big_endian::be16;
using big_endian::be32;
using big_endian::put32;

using keys::BLOCK_SIZE;
using CounterBlock = std::array<std::uint8_t, BLOCK_SIZE>;

constexpr std::size_t MASTER_SIZE = MASTER_KEY_SIZE + MASTER_SALT_SIZE;
// An RTCP packet's header and sender SSRC stay in clear.
constexpr std::size_t RTCP_CLEAR_SIZE = 8;
// The rollover counter is authenticated after the RTP packet but not sent:
// it borrows the tag's room, which under either profile is at least as long.
constexpr std::size_t ROC_SIZE = 4;
// What follows an SRTCP packet: E flag and index, then the tag.
constexpr std::size_t SRTCP_INDEX_SIZE = 4;
constexpr std::size_t SRTCP_TAG_SIZE = 10;
static_assert(MAX_TRAILER_SIZE == SRTCP_INDEX_SIZE + SRTCP_TAG_SIZE);
// The E flag says the SRTCP packet is encrypted; the index has the other 31 bits.
constexpr std::uint32_t SRTCP_ENCRYPTED = 0x8000'0000;
constexpr std::uint32_t SRTCP_INDEX_MASK = 0x7FFF'FFFF;
// Half the sequence number space: the farthest a packet's sequence number
// may be from the highest one for the two to share a rollover counter.
constexpr std::uint32_t HALF_SEQUENCE_SPACE = 0x8000;

std::unexpected<Error> malformed(std::string text) { return std::unexpected(Error{Error::Malformed{std::move(text)}}); }
std::unexpected<Error> invalid(std::string text) { return std::unexpected(Error{Error::Invalid{std::move(text)}}); }
std::unexpected<Error> crypto_failed(std::string_view what) {
  return std::unexpected(Error{Error::Stack{fmt::format("srtp: {} failed in the crypto library", what)}});
}

// The checks both protects share: the packet fits its buffer, a datagram
// and the minimum, its version is 2, and `trailer` more bytes fit after it.
std::expected<void, Error> check_packet(std::string_view what, std::span<const std::uint8_t> buffer, std::size_t size,
                                        std::size_t minimum, std::size_t trailer) {
  if (size > MAX_PACKET_SIZE) {
    return invalid(fmt::format("{} packet of {} bytes is larger than a datagram", what, size));
  }
  if (size > buffer.size()) {
    return invalid(fmt::format("{} packet of {} bytes is larger than its {}-byte buffer", what, size, buffer.size()));
  }
  if (size < minimum) {
    return malformed(fmt::format("{} packet of {} bytes is shorter than its {}-byte header", what, size, minimum));
  }
  if ((buffer[0] >> 6) != rtp::VERSION) {
    return malformed(fmt::format("{} version {} is not 2", what, buffer[0] >> 6));
  }
  if (buffer.size() - size < trailer) {
    return invalid(fmt::format("{}-byte buffer has no room for {} bytes after the {}-byte {} packet", buffer.size(),
                               trailer, size, what));
  }
  return {};
}

// Where the payload of an RTP packet of version 2 and at least HEADER_SIZE
// bytes begins: after its CSRCs and header extension.
std::expected<std::size_t, Error> payload_offset(std::span<const std::uint8_t> packet) {
  const std::size_t csrc_count = packet[0] & 0x0F;
  std::size_t offset = rtp::HEADER_SIZE + 4 * csrc_count;
  if (offset > packet.size()) {
    return malformed(fmt::format("rtp packet of {} bytes is too short for its {} CSRCs", packet.size(), csrc_count));
  }
  if ((packet[0] & 0x10) != 0) {
    if (offset + 4 > packet.size()) {
      return malformed(fmt::format("rtp packet of {} bytes is too short for its header extension", packet.size()));
    }
    const std::size_t length = 4 * std::size_t{be16(packet.data() + offset + 2)};
    offset += 4 + length;
    if (offset > packet.size()) {
      return malformed(
          fmt::format("rtp header extension of {} bytes runs past the {}-byte packet", length, packet.size()));
    }
  }
  return offset;
}

// The index of an RTP packet given the highest index sent on its SSRC: the
// one, among the rollover counter's current, next and previous value, whose
// sequence number lies nearest the highest one. Before the first wrap there
// is no previous value.
std::uint64_t packet_index(std::uint64_t highest, std::uint16_t sequence) {
  const std::uint64_t roc = highest >> 16;
  const std::uint32_t top = highest & 0xFFFF;
  std::uint64_t v = roc;
  if (top < HALF_SEQUENCE_SPACE) {
    if (sequence > top + HALF_SEQUENCE_SPACE && roc > 0) v = roc - 1;
  } else if (sequence < top - HALF_SEQUENCE_SPACE) {
    v = roc + 1;
  }
  return v << 16 | sequence;
}

// A counter block of one packet: the session salt, XORed with the SSRC (as
// it stands in the packet, big-endian) at bytes 4-7 and with the 48-bit
// packet index at bytes 8-13. The last two bytes count the packet's blocks.
CounterBlock counter_block(const CounterBlock& salt, const std::uint8_t* ssrc, std::uint64_t index) {
  CounterBlock block = salt;
  for (std::size_t i = 0; i < 4; ++i) block[4 + i] ^= ssrc[i];
  for (std::size_t i = 0; i < 6; ++i) block[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  return block;
}

// AES-128 in counter mode under one session key: keyed once, then given a
// new counter block per packet (setting only the IV costs no allocation).
class Cipher {
 public:
  Cipher() = default;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  bool init(std::span<const std::uint8_t, keys::SESSION_KEY_SIZE> key) {
    ctx_ = EVP_CIPHER_CTX_new();
    const CounterBlock zero{};
    return ctx_ != nullptr && EVP_EncryptInit_ex2(ctx_, EVP_aes_128_ctr(), key.data(), zero.data(), nullptr) == 1;
  }

  // XORs `data` (at most MAX_PACKET_SIZE bytes) with the keystream from `block` on.
  bool apply(const CounterBlock& block, std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    int written = 0;
    return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, block.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(ctx_, data, &written, data, static_cast<int>(size)) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// HMAC-SHA1 keyed once: the hash states after the key's inner and outer pad
// blocks are kept, and each message starts from copies of them.
class Authenticator {
 public:
  Authenticator() = default;
  ~Authenticator() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  bool init(std::span<const std::uint8_t, keys::AUTH_KEY_SIZE> key) {
    std::array<std::uint8_t, SHA_CBLOCK> inner_pad;
    std::array<std::uint8_t, SHA_CBLOCK> outer_pad;
    inner_pad.fill(0x36);
    outer_pad.fill(0x5C);
    for (std::size_t i = 0; i < key.size(); ++i) {
      inner_pad[i] ^= key[i];
      outer_pad[i] ^= key[i];
    }
    const bool ok = SHA1_Init(&inner_) == 1 && SHA1_Update(&inner_, inner_pad.data(), inner_pad.size()) == 1 &&
                    SHA1_Init(&outer_) == 1 && SHA1_Update(&outer_, outer_pad.data(), outer_pad.size()) == 1;
    OPENSSL_cleanse(inner_pad.data(), inner_pad.size());
    OPENSSL_cleanse(outer_pad.data(), outer_pad.size());
    return ok;
  }

  // Writes the first `tag_size` bytes (at most 20) of the HMAC of
  // data[0, size) to `tag`, which may overlap the data.
  void sign(const std::uint8_t* data, std::size_t size, std::uint8_t* tag, std::size_t tag_size) const {
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest;
    SHA_CTX ctx = inner_;
    SHA1_Update(&ctx, data, size);
    SHA1_Final(digest.data(), &ctx);
    ctx = outer_;
    SHA1_Update(&ctx, digest.data(), digest.size());
    SHA1_Final(digest.data(), &ctx);
    std::memcpy(tag, digest.data(), tag_size);
  }

 private:
  SHA_CTX inner_{};
  SHA_CTX outer_{};
};

// One direction's session keys for RTP or for RTCP.
struct Session {
  Cipher cipher;
  Authenticator authenticator;
  CounterBlock salt{};  // the session salt, then two zero bytes

  bool init(std::span<const std::uint8_t, MASTER_KEY_SIZE> master_key,
            std::span<const std::uint8_t, MASTER_SALT_SIZE> master_salt, keys::Label encryption,
            keys::Label authentication, keys::Label salting) {
    std::array<std::uint8_t, keys::SESSION_KEY_SIZE> key;
    std::array<std::uint8_t, keys::AUTH_KEY_SIZE> auth_key;
    const bool ok = keys::derive(master_key, master_salt, encryption, key) &&
                    keys::derive(master_key, master_salt, authentication, auth_key) &&
                    keys::derive(master_key, master_salt, salting, std::span(salt).first(keys::SESSION_SALT_SIZE)) &&
                    cipher.init(key) && authenticator.init(auth_key);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
    return ok;
  }

  ~Session() { OPENSSL_cleanse(salt.data(), salt.size()); }
};

// What the sender remembers of each SSRC it has sent RTP on.
struct RtpStream {
  std::uint32_t ssrc = 0;
  std::uint64_t highest = 0;  // the highest packet index sent: rollover counter << 16 | sequence number
};

// What the sender remembers of each SSRC it has sent RTCP as.
struct RtcpStream {
  std::uint32_t ssrc = 0;
  std::uint32_t next_index = 0;
};

}  // namespace

std::size_t rtp_tag_size(Profile profile) { return profile == Profile::Aes128CmHmacSha1_32 ? 4 : 10; }

struct Sender::Impl {
  std::size_t rtp_tag_size = 0;
  Session rtp;
  Session rtcp;
  // One entry per SSRC, kept for the sender's life (one sender has one or two).
  std::vector<RtpStream> rtp_streams;
  std::vector<RtcpStream> rtcp_streams;

  RtpStream& rtp_stream(std::uint32_t ssrc, std::uint16_t first_sequence) {
    for (auto& s : rtp_streams) {
      if (s.ssrc == ssrc) return s;
    }
    return rtp_streams.emplace_back(RtpStream{ssrc, first_sequence});
  }

  RtcpStream& rtcp_stream(std::uint32_t ssrc) {
    for (auto& s : rtcp_streams) {
      if (s.ssrc == ssrc) return s;
    }
    return rtcp_streams.emplace_back(RtcpStream{ssrc, 0});
  }
};

std::expected<Sender, Error> Sender::create(Profile profile, std::span<const std::uint8_t> master_key_and_salt) {
  if (master_key_and_salt.size() != MASTER_SIZE) {
    return invalid(fmt::format("srtp master key and salt of {} bytes is not {}", master_key_and_salt.size(),
                               MASTER_SIZE));
  }
  const auto master_key = master_key_and_salt.first<MASTER_KEY_SIZE>();
  const auto master_salt = master_key_and_salt.subspan<MASTER_KEY_SIZE, MASTER_SALT_SIZE>();
  auto impl = std::make_unique<Impl>();
  impl->rtp_tag_size = srtp::rtp_tag_size(profile);
  using enum keys::Label;
  if (!impl->rtp.init(master_key, master_salt, RtpEncryption, RtpAuthentication, RtpSalt) ||
      !impl->rtcp.init(master_key, master_salt, RtcpEncryption, RtcpAuthentication, RtcpSalt)) {
    return crypto_failed("key derivation");
  }
  impl->rtp_streams.reserve(2);
  impl->rtcp_streams.reserve(2);
  return Sender(std::move(impl));
}

Sender::Sender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sender::~Sender() = default;
Sender::Sender(Sender&&) noexcept = default;
Sender& Sender::operator=(Sender&&) noexcept = default;

std::expected<std::size_t, Error> Sender::protect_rtp(std::span<std::uint8_t> buffer, std::size_t size) {
  Impl& s = *impl_;
  if (auto ok = check_packet("rtp", buffer, size, rtp::HEADER_SIZE, s.rtp_tag_size); !ok) {
    return std::unexpected(ok.error());
  }
  const auto offset = payload_offset(buffer.first(size));
  if (!offset) return std::unexpected(offset.error());

  std::uint8_t* p = buffer.data();
  const std::uint16_t sequence = be16(p + 2);
  RtpStream& stream = s.rtp_stream(be32(p + 8), sequence);
  const std::uint64_t index = packet_index(stream.highest, sequence);

  if (!s.rtp.cipher.apply(counter_block(s.rtp.salt, p + 8, index), p + *offset, size - *offset)) {
    return crypto_failed("rtp encryption");
  }
  stream.highest = std::max(stream.highest, index);
  put32(p + size, static_cast<std::uint32_t>(index >> 16));
  s.rtp.authenticator.sign(p, size + ROC_SIZE, p + size, s.rtp_tag_size);
  return size + s.rtp_tag_size;
}

std::expected<std::size_t, Error> Sender::protect_rtcp(std::span<std::uint8_t> buffer, std::size_t size) {
  Impl& s = *impl_;
  if (auto ok = check_packet("rtcp", buffer, size, RTCP_CLEAR_SIZE, MAX_TRAILER_SIZE); !ok) {
    return std::unexpected(ok.error());
  }

  std::uint8_t* p = buffer.data();
  RtcpStream& stream = s.rtcp_stream(be32(p + 4));
  const std::uint32_t index = stream.next_index;

  if (!s.rtcp.cipher.apply(counter_block(s.rtcp.salt, p + 4, index), p + RTCP_CLEAR_SIZE, size - RTCP_CLEAR_SIZE)) {
    return crypto_failed("rtcp encryption");
  }
  stream.next_index = (index + 1) & SRTCP_INDEX_MASK;
  put32(p + size, SRTCP_ENCRYPTED | index);
  s.rtcp.authenticator.sign(p, size + SRTCP_INDEX_SIZE, p + size + SRTCP_INDEX_SIZE, SRTCP_TAG_SIZE);
  return size + MAX_TRAILER_SIZE;
}

}  // namespace zarvo_rtc::srtp
