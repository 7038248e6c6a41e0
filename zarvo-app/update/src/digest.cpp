/*
 * Streaming SHA-256 over OpenSSL's EVP interface. Ctx owns the EVP context and sits behind a
 * unique_ptr, so Sha256 can be moved but not copied. finish returns lowercase hex.
 */
#include "zarvo/update/digest.hpp"

#include <array>

#include <openssl/evp.h>

namespace zarvo::update {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Ctx() { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Can be called any number of times between finishes.
void Sha256::update(std::span<const char> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md.data(), &len);
  // Reinitialising lets the same object hash a new stream after finish.
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0x3c gives "3c", so SHA-256's 32 bytes give 64 characters.
    out += DIGITS[md[i] >> 4];
    out += DIGITS[md[i] & 15];
  }
  return out;
}

}  // namespace zarvo::update
