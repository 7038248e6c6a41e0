#pragma once
// SRTP's AES counter mode and the session keys it derives from a master key
// and salt, one call at a time: what Sender::create runs once. The sender
// keeps its own keyed cipher for the packets.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarvo_rtc_webrtc/srtp.hpp"

namespace zarvo_rtc::srtp::keys {

// An AES block, which is also the counter block.
inline constexpr std::size_t BLOCK_SIZE = 16;
// The session encryption key: an AES-128 key like the master key.
inline constexpr std::size_t SESSION_KEY_SIZE = 16;
// The session salt: as long as the master salt, for the same reason.
inline constexpr std::size_t SESSION_SALT_SIZE = 14;
// The session authentication key: HMAC-SHA1 with a key as long as its digest (160 bits).
inline constexpr std::size_t AUTH_KEY_SIZE = 20;

// What a derived key is for; the value is the label the derivation mixes into the salt.
enum class Label : std::uint8_t {
  RtpEncryption = 0,
  RtpAuthentication = 1,
  RtpSalt = 2,
  RtcpEncryption = 3,
  RtcpAuthentication = 4,
  RtcpSalt = 5,
};

// XORs `data` with the keystream of AES-128 under `key` in counter mode, the
// first block encrypting `iv` and each next block the counter block plus one
// (all 128 bits, big-endian). False when the crypto library fails.
bool apply_keystream(std::span<const std::uint8_t, SESSION_KEY_SIZE> key, std::span<const std::uint8_t, BLOCK_SIZE> iv,
                     std::span<std::uint8_t> data);

// Fills `out` with the key derived for `label` at key derivation rate 0: the
// keystream of the master key from the counter block that is the master salt,
// with the label XORed into its eighth byte, followed by two zero bytes.
// False when the crypto library fails.
bool derive(std::span<const std::uint8_t, MASTER_KEY_SIZE> master_key,
            std::span<const std::uint8_t, MASTER_SALT_SIZE> master_salt, Label label, std::span<std::uint8_t> out);

}  // namespace zarvo_rtc::srtp::keys
