/*
 * Starts a private pulseaudio process for a test and drives it through signals and the pactl,
 * paplay and ffmpeg tools. The constructor makes a fresh temporary directory, writes a startup
 * script there and spawns the server. It then polls the server's unix socket until it accepts a
 * client or the server ends. The server and every tool started here get the same environment from
 * client_env(), with all of its paths inside that directory. stop() is shared by the destructor
 * and tests, and suspend() and resume() track through suspended_ whether SIGSTOP is in force.
 */
#include "zarvo_test/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace zarvo_test {
namespace {

namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace std::chrono_literals;

// Whether a client can connect to the unix socket at path.
bool accepts(const fs::path& path) {
  // A successful connect is the whole test; the socket is closed at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy keeps the last byte for the terminating zero, which the zeroed struct supplies; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Copies environ, leaving out each entry whose name is one of vars' keys, then appends vars, so
// each listed variable appears once with its new value; e.g. HOME=/home/x gives way to
// HOME=<dir_>.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || entry.starts_with(k + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

PulseServer::PulseServer(Options options) {
  // mkdtemp overwrites the trailing XXXXXX in place, hence the writable string.
  std::string tmpl = (fs::temp_directory_path() / "zarvo-pulse-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // On this failure dir_ stays empty and running_ stays false, so the destructor has no
    // directory to remove.
    return;
  }
  dir_ = tmpl;
  {
    // The sink exists before the socket does: a client that can connect
    // finds the default output in place.
    std::ofstream script(dir_ / "server.pa");
    if (options.null_sink) {
      script << "load-module module-null-sink sink_name=" << SINK << " rate=48000\n";
      script << "set-default-sink " << SINK << "\n";
    }
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
           << "\n";
  }
  // The server's stderr goes to server.log, which is printed if it fails to start; if the log
  // cannot be opened, stderr is discarded instead.
  int log = ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  process::Command cmd;
  cmd.program = "pulseaudio";
  // As root the server warns and runs on; --system=no keeps it a per-user server.
  cmd.args = {"-n",          "--daemonize=no", "--exit-idle-time=-1", "--system=no", "--use-pid-file=no",
              "--log-target=stderr", "-F", (dir_ / "server.pa").string()};
  // The server gets the client environment too, so its HOME and runtime paths also lie inside
  // dir_.
  cmd.env = client_env();
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::null();
  cmd.err = log >= 0 ? process::Stdio::from(process::UniqueFd{log}) : process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  if (!child) {
    ADD_FAILURE() << process::to_string(child.error());
    return;
  }
  server_.emplace(std::move(*child));
  // Polls every 10 ms for up to 15 s; a server that ends early cuts the wait short.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(dir_ / "native")) {
      running_ = true;
      return;
    }
    auto ended = server_->try_wait();
    if (ended && *ended) break;
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream f(dir_ / "server.log");
  ADD_FAILURE() << "pulseaudio did not start:\n" << std::string(std::istreambuf_iterator<char>(f), {});
}

PulseServer::~PulseServer() {
  stop();
  // dir_ is empty only when mkdtemp failed; errors while removing the directory are ignored.
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void PulseServer::stop() {
  // Set false first, so a server that never started also reports that it is not running.
  running_ = false;
  if (!server_) return;
  resume();  // a frozen server would take its SIGTERM only when thawed
  ::kill(server_->pid(), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto ended = server_->try_wait();
    // Leaves the loop once the server has ended or try_wait fails; a server still running after 5
    // s is killed and then reaped.
    if (!ended || *ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)server_->kill();
      (void)server_->wait();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // With server_ empty, later stop(), suspend() and resume() calls do nothing.
  server_.reset();
}

void PulseServer::suspend() {
  if (!server_ || suspended_) return;
  // suspended_ is set only when SIGSTOP was delivered, so resume() sends SIGCONT only to a server
  // that was really stopped.
  suspended_ = ::kill(server_->pid(), SIGSTOP) == 0;
}

void PulseServer::resume() {
  if (!server_ || !suspended_) return;
  ::kill(server_->pid(), SIGCONT);
  suspended_ = false;
}

std::string PulseServer::address() const { return "unix:" + (dir_ / "native").string(); }

std::vector<std::string> PulseServer::client_env() const {
  // Built afresh on each call from dir_ alone, so the server and every client get the same values.
  return environment_with({{"PULSE_SERVER", address()},
                           {"HOME", dir_.string()},
                           {"XDG_RUNTIME_DIR", dir_.string()},
                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                           {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()}});
}

// Each entry is split at its first '=' and set with overwrite, so variables client_env leaves
// alone are set again to their current values.
void PulseServer::export_env() const {
  for (const std::string& e : client_env()) {
    auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

std::string PulseServer::pactl(std::vector<std::string> args) const {
  process::Command cmd;
  cmd.program = "pactl";
  cmd.args = std::move(args);
  cmd.env = client_env();
  cmd.in = process::Stdio::null();
  auto out = process::run_collect(std::move(cmd));
  if (!out) {
    ADD_FAILURE() << process::to_string(out.error());
    return {};
  }
  // A nonzero exit is a test failure, but whatever pactl printed is still returned.
  EXPECT_TRUE(out->status.success()) << "pactl: " << process::to_string(out->status) << "\n" << out->err;
  return out->out;
}

std::vector<std::string> PulseServer::source_names() const {
  std::vector<std::string> names;
  const std::string text = pactl({"list", "short", "sources"});
  std::size_t pos = 0;
  // Each line has tab-separated fields, and the second one is the source name, e.g.
  // "1\tname\tmodule\t..." gives "name"; lines without a tab are skipped.
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(pos, lf - pos);
    pos = lf + 1;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    auto tab2 = line.find('\t', tab + 1);
    names.push_back(line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1));
  }
  return names;
}

std::optional<process::Child> PulseServer::play_tone(double hz, double seconds) const {
  // The file name holds whole hertz and milliseconds, e.g. 440 Hz for 0.5 s gives
  // tone-440-500.wav, so a repeat call reuses the file already made.
  const fs::path wav = dir_ / ("tone-" + std::to_string(int(hz)) + "-" + std::to_string(int(seconds * 1000)) + ".wav");
  if (!fs::exists(wav)) {
    process::Command gen;
    gen.program = "ffmpeg";
    gen.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "sine=frequency=" + std::to_string(hz) + ":sample_rate=48000:duration=" + std::to_string(seconds),
                wav.string()};
    gen.in = process::Stdio::null();
    auto out = process::run_collect(std::move(gen));
    // A failed generation is a test failure, yet paplay is still started.
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : process::to_string(out.error()));
  }
  process::Command play;
  play.program = "paplay";
  play.args = {wav.string()};
  play.env = client_env();
  play.in = process::Stdio::null();
  play.out = process::Stdio::null();
  auto child = process::Child::spawn(std::move(play));
  if (!child) {
    ADD_FAILURE() << process::to_string(child.error());
    return std::nullopt;
  }
  return std::move(*child);
}

// One non-blocking waitpid over all children tells the cases apart: 0 means a child still runs, a
// pid means an ended child was never reaped, and -1 with ECHILD means no child is left.
void expect_no_child_processes() {
  int status = 0;
  pid_t got = ::waitpid(-1, &status, WNOHANG);
  if (got == 0) {
    ADD_FAILURE() << "a child process is still running";
  } else if (got > 0) {
    ADD_FAILURE() << "child process " << got << " ended but was never reaped";
    // Reaps any further ended children, so a later check does not fail again because of them;
    // children still running are left alone.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  } else {
    EXPECT_EQ(errno, ECHILD) << std::strerror(errno);
  }
}

}  // namespace zarvo_test
