// zarvo-signal-dev: the stand-in signaling service as a program, for trying
// the application by hand (ZARVO_SIGNAL_URL=<the printed URL>). It prints its
// URL on standard output and, on standard error, where a browser watches a room.
//   zarvo-signal-dev [--tls CERT KEY] [--ice JSON] ADDRESS PORT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/urls.hpp"
#include "zarvo_test/signal_service.hpp"

namespace {

int usage() {
  std::fputs("usage: zarvo-signal-dev [--tls CERT KEY] [--ice JSON] ADDRESS PORT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zarvo_test::ServiceOptions options;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls" && i + 2 < argc) {
      options.tls_cert = argv[++i];
      options.tls_key = argv[++i];
    } else if (arg == "--ice" && i + 1 < argc) {
      options.ice_json = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      rest.emplace_back(arg);
    }
  }
  if (rest.size() != 2) {
    return usage();
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(rest[1].c_str(), &end, 10);
  if (end == rest[1].c_str() || *end != '\0' || port > 65535) {
    return usage();
  }
  options.address = rest[0];
  options.port = static_cast<std::uint16_t>(port);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the service's thread inherits the mask
  try {
    zarvo_test::SignalService service{options};
    std::printf("%s\n", service.url().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "watch: %s/w/{room}\n", zarvo_core::urls::watch_origin(service.url()).c_str());
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarvo-signal-dev: %s\n", e.what());
    return 1;
  }
  return 0;
}
