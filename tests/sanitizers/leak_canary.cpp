// Leaks three blocks of its own on purpose, each through a third-party
// allocator that tests/sanitizers/lsan.supp names a function of: GLib's
// g_malloc (under g_strdup) and OpenSSL's CRYPTO_zalloc (under
// EVP_MD_CTX_new), the last one on a thread of ours that has used OpenSSL's
// random generator first. LeakSanitizer must report all three: a suppression
// that hid one would hide leaks of ours.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <glib.h>

#include <cstdio>
#include <thread>

namespace {

// Kept out of line so that each leak's stack holds a frame of ours.
[[gnu::noinline]] void leak_a_glib_string() {
  gchar* s = g_strdup("canary");
  std::printf("%p\n", static_cast<void*>(s));
}

[[gnu::noinline]] void leak_a_glib_block() {
  void* p = g_malloc(1234);
  std::printf("%p\n", p);
}

[[gnu::noinline]] void leak_a_digest_context() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::printf("%p\n", static_cast<void*>(ctx));
}

}  // namespace

int main() {
  leak_a_glib_string();
  leak_a_glib_block();
  std::thread(leak_a_digest_context).join();
  return 0;
}
