#pragma once
// A PulseAudio server of the test's own: runtime directory, HOME and socket
// in a fresh temporary directory, so tests run in parallel and never touch
// a user's server. Its default output is a null sink whose monitor hears
// everything played into it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zarvo_core/process.hpp"

namespace zarvo_test {

class PulseServer {
 public:
  struct Options {
    bool null_sink = true;  // false: a server without any output device
  };

  // Starts the server and waits until it accepts clients; a test failure
  // (and a server that is not running()) when it cannot be started.
  explicit PulseServer(Options options);
  PulseServer() : PulseServer(Options{}) {}
  // Stops the server (SIGTERM, then SIGKILL after 5 s) and removes its directory.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return running_; }

  // Stops the server now, as the destructor does, and waits for its end;
  // its clients then lose their connections. running() turns false.
  void stop();
  // Freezes the server (SIGSTOP): its clients stay connected and hear
  // nothing, until resume() (SIGCONT) or the server's stop.
  void suspend();
  void resume();
  // "unix:/tmp/.../native".
  std::string address() const;
  // The null sink's name (the default output).
  static constexpr const char* SINK = "zarvo_null";
  const std::filesystem::path& dir() const { return dir_; }

  // This process's environment with the variables that point clients at
  // this server (PULSE_SERVER, HOME, XDG_RUNTIME_DIR, PULSE_RUNTIME_PATH).
  std::vector<std::string> client_env() const;
  // Puts those variables into this process's environment, so that every
  // child started from now on talks to this server.
  void export_env() const;

  // pactl's standard output for the arguments (a test failure when it fails).
  std::string pactl(std::vector<std::string> args) const;
  // Names of the server's sources, from `pactl list short sources`.
  std::vector<std::string> source_names() const;

  // Starts playing a sine tone of `hz` for `seconds` into the default sink
  // (48 kHz mono, which the server plays on both sides;
  // amplitude 1/8 of full scale); the player ends when the tone does.
  // None (and a test failure) when the player cannot be started.
  std::optional<zarvo_core::process::Child> play_tone(double hz, double seconds) const;

 private:
  std::filesystem::path dir_;
  std::optional<zarvo_core::process::Child> server_;
  bool running_ = false;
  bool suspended_ = false;
};

// Fails the test when this process has a child process left, running or
// not yet reaped (zombies are reaped by the check).
void expect_no_child_processes();

}  // namespace zarvo_test
