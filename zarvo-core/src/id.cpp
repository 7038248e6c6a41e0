#include "zarvo_core/id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/rand.h>

#include "zarvo_core/text.hpp"

namespace zarvo_core::id {
namespace {

bool in_alphabet(char c) { return RoomCode::ALPHABET.find(c) != std::string_view::npos; }

// Fills the buffer from OpenSSL's generator (a per-thread DRBG seeded from
// the operating system), or straight from the kernel should that fail. There
// is no safe way to go on without secure random bytes.
void secure_random(unsigned char* out, std::size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) == 1) return;
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<RoomCode, error::Error> RoomCode::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(error::Error{error::Error::InvalidRoomCode{}});
  std::array<char, LENGTH> symbols{};
  std::size_t n = 0;
  while (!text.empty()) {
    const text::Scalar s = text::next_scalar(text);
    const std::string_view bytes = text.substr(0, s.length);
    text.remove_prefix(s.length);
    if (s.valid && (text::is_white_space(s.value) || s.value == U'-')) continue;
    // Whatever is kept must be one alphabet symbol after mapping; a
    // non-ASCII character never is.
    if (bytes.size() != 1 || n == LENGTH) return std::unexpected(error::Error{error::Error::InvalidRoomCode{}});
    char c = bytes[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if (!in_alphabet(c)) return std::unexpected(error::Error{error::Error::InvalidRoomCode{}});
    symbols[n++] = c;
  }
  if (n != LENGTH) return std::unexpected(error::Error{error::Error::InvalidRoomCode{}});
  return RoomCode{symbols};
}

RoomCode RoomCode::generate() {
  std::array<std::uint32_t, LENGTH> words{};
  secure_random(reinterpret_cast<unsigned char*>(words.data()), sizeof words);
  std::array<char, LENGTH> symbols{};
  for (std::size_t i = 0; i < LENGTH; ++i) symbols[i] = ALPHABET[words[i] >> 27];
  return RoomCode{symbols};
}

std::string to_string(const RoomCode& code) { return std::string{code.as_str()}; }

std::string debug_string(const RoomCode& code) {
  std::string out = "RoomCode(";
  text::append_quoted(out, code.as_str());
  out += ')';
  return out;
}

std::string debug_string(const PeerId& id) {
  std::string out = "PeerId(";
  text::append_quoted(out, id.as_str());
  out += ')';
  return out;
}

std::string_view debug_string(Role role) { return role == Role::Host ? "Host" : "Guest"; }

}  // namespace zarvo_core::id
