#pragma once
// SHA-256 over bytes that arrive in pieces.
#include <memory>
#include <span>
#include <string>

namespace zarvo::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const char> bytes);
  // The digest of everything given so far as 64 lower-case hex digits; the
  // hasher starts over afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace zarvo::update
