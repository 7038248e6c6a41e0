#pragma once
// SRTP and SRTCP protection of the packets we send, for the two DTLS-SRTP
// profiles the stack negotiates: AES-128 in counter mode, and an HMAC-SHA1
// tag of 80 or 32 bits on RTP (80 bits on RTCP under both). Session keys are
// derived once from the master key and salt (key derivation rate 0); packets
// carry no MKI. Sending side only: nothing here checks or decrypts what
// arrives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "zarvo_rtc_webrtc/error.hpp"

namespace zarvo_rtc::srtp {

// SRTP_AES128_CM_HMAC_SHA1_80 and SRTP_AES128_CM_HMAC_SHA1_32: the same cipher
// and keys; only the RTP tag differs.
enum class Profile : std::uint8_t { Aes128CmHmacSha1_80, Aes128CmHmacSha1_32 };

// The master key is an AES-128 key: the key derivation runs AES under it.
inline constexpr std::size_t MASTER_KEY_SIZE = 16;
// 112 bits: a salt fills the 128-bit counter block but for its last 16 bits,
// which count the blocks within one packet.
inline constexpr std::size_t MASTER_SALT_SIZE = 14;
// What protect_rtcp appends: the E flag with the 31-bit SRTCP index (4 bytes),
// then the 80-bit tag (10 bytes). protect_rtp appends at most 10 bytes.
inline constexpr std::size_t MAX_TRAILER_SIZE = 4 + 10;
// The largest packet either protect takes: what one UDP datagram can carry.
inline constexpr std::size_t MAX_PACKET_SIZE = 65535;

// The tag protect_rtp appends: 10 bytes for ..._80, 4 for ..._32.
std::size_t rtp_tag_size(Profile profile);

// The sending side of one SRTP session (one direction's master key and salt).
// Not thread-safe: one writer at a time. Movable, not copyable; a moved-from
// sender may only be assigned to or dropped.
class Sender {
 public:
  // Fails (Error::Invalid) for a key of the wrong size, and (Error::Stack)
  // when the crypto library fails. `master_key_and_salt` is
  // MASTER_KEY_SIZE + MASTER_SALT_SIZE bytes, the key then the salt: the
  // layout the DTLS-SRTP exporter gives for one direction and GStreamer's
  // srtpenc takes as its "key".
  static std::expected<Sender, Error> create(Profile profile, std::span<const std::uint8_t> master_key_and_salt);

  ~Sender();
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Protects the RTP packet held in the first `size` bytes of `buffer` in
  // place (the payload after the header, CSRCs and header extension
  // encrypted; the tag appended) and returns the protected size. `buffer`
  // must have room for rtp_tag_size() more bytes. Each SSRC's rollover
  // counter follows the sequence numbers seen: a number more than half the
  // sequence space below the highest one seen has wrapped and counts one
  // rollover up; a number more than half the space above it is a late
  // retransmission from before the last wrap and is protected as it was
  // then (the counter stays). Fails (Error::Malformed) for bytes that are not
  // an RTP packet (shorter than its header, version not 2, CSRCs or header
  // extension past the end) and (Error::Invalid) for a packet larger than
  // MAX_PACKET_SIZE or than the buffer, or a buffer without room. A refused
  // packet leaves the buffer and the sender as they were.
  std::expected<std::size_t, Error> protect_rtp(std::span<std::uint8_t> buffer, std::size_t size);

  // Protects one compound RTCP packet in place (everything after its first 8
  // bytes encrypted; the E flag and SRTCP index appended, then the 80-bit
  // tag) and returns the protected size. `buffer` must have room for
  // MAX_TRAILER_SIZE more bytes. The index counts from 0 per sender SSRC
  // (bytes 4-7), modulo 2^31. Fails (Error::Malformed) for a packet shorter
  // than 8 bytes or of a version other than 2, and (Error::Invalid) as
  // protect_rtp does.
  std::expected<std::size_t, Error> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t size);

 private:
  struct Impl;
  explicit Sender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo_rtc::srtp
