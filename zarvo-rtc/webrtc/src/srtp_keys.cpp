#include "srtp_keys.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace zarvo_rtc::srtp::keys {

bool apply_keystream(std::span<const std::uint8_t, SESSION_KEY_SIZE> key, std::span<const std::uint8_t, BLOCK_SIZE> iv,
                     std::span<std::uint8_t> data) {
  if (data.size() > INT_MAX) return false;
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  return ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ctr(), key.data(), iv.data(), nullptr) == 1 &&
         (data.empty() ||
          EVP_EncryptUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) == 1);
}

bool derive(std::span<const std::uint8_t, MASTER_KEY_SIZE> master_key,
            std::span<const std::uint8_t, MASTER_SALT_SIZE> master_salt, Label label, std::span<std::uint8_t> out) {
  // The key id (label, then 48 bits of index / key derivation rate, all zero
  // at rate 0) is XORed into the salt's last seven bytes: the label lands on
  // byte 7.
  std::array<std::uint8_t, BLOCK_SIZE> iv{};
  std::ranges::copy(master_salt, iv.begin());
  iv[7] ^= static_cast<std::uint8_t>(label);
  std::ranges::fill(out, 0);
  return apply_keystream(master_key, iv, out);
}

}  // namespace zarvo_rtc::srtp::keys
