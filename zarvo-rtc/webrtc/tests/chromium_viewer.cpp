/*
 * Starts chromium_viewer.py under python3 with piped stdin and stdout and talks to it one line at
 * a time: each command is a JSON object written as a line, and its reply is the next line read
 * back before a deadline. answer, stats, open and text each send one command through call and
 * parse the reply; any failure leaves a message in error_ and returns nothing or false. The
 * destructor closes stdin so the driver can shut down, then gives it a few seconds to exit.
 */
#include "chromium_viewer.hpp"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace zarvo_rtc::webrtc::testing {

namespace process = zarvo_core::process;

ChromiumViewer::ChromiumViewer() {
  process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {ZARVO_CHROMIUM_VIEWER_SCRIPT};
  cmd.in = process::Stdio::piped();
  cmd.out = process::Stdio::piped();
  cmd.err = process::Stdio::inherit();
  auto child = process::Child::spawn(std::move(cmd));
  // On a failed spawn child_ stays empty, so every later command returns nothing at once and
  // error_ keeps the spawn error.
  if (!child) {
    error_ = process::to_string(child.error());
    return;
  }
  in_ = child->take_stdin();
  out_ = child->take_stdout();
  child_.emplace(std::move(*child));
}

ChromiumViewer::~ChromiumViewer() {
  in_.reset();  // end of input: the driver stops the browser and exits
  if (child_) {
    pollfd p{out_.get(), POLLIN, 0};
    // Give the driver a moment to clean up; the Child kills it otherwise.
    for (int i = 0; i < 50; ++i) {
      const auto done = child_->try_wait();
      if (!done || *done) break;
      poll(&p, 1, 100);
      char sink[256];
      if (p.revents & POLLIN) (void)::read(out_.get(), sink, sizeof sink);
    }
  }
}

std::optional<std::string> ChromiumViewer::call(const std::string& line, std::chrono::seconds limit) {
  if (!child_) return std::nullopt;
  const std::string request = line + "\n";
  // A short write counts as failure; the request is not retried.
  if (::write(in_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    error_ = "driver does not take commands";
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Replies end with a newline. Bytes after the first newline stay in buffer_ and are served
    // first by the next call.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string reply = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return reply;
    }
    // The time left is worked out again each round. A poll that times out or is interrupted loops
    // back here, and once the deadline has passed the call ends with "driver did not answer".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "driver did not answer";
      return std::nullopt;
    }
    pollfd p{out_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    // A read of 0 bytes means the driver closed its stdout.
    if (n <= 0) {
      error_ = "driver ended";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChromiumViewer::answer(const std::string& offer_sdp) {
  const auto reply = call(nlohmann::json{{"cmd", "answer"}, {"sdp", offer_sdp}}.dump(), std::chrono::seconds(60));
  if (!reply) return std::nullopt;
  // Parsed without exceptions: text that is not JSON gives a discarded value for which contains is
  // false, so the raw reply becomes error_.
  const auto json = nlohmann::json::parse(*reply, nullptr, false);
  if (json.contains("error") || !json.contains("sdp")) {
    error_ = json.contains("error") ? json["error"].get<std::string>() : *reply;
    return std::nullopt;
  }
  return json["sdp"].get<std::string>();
}

std::optional<ChromiumViewer::Stats> ChromiumViewer::stats() {
  const auto reply = call(R"({"cmd":"stats"})", std::chrono::seconds(20));
  if (!reply) return std::nullopt;
  const auto json = nlohmann::json::parse(*reply, nullptr, false);
  if (json.contains("error") || !json.contains("framesDecoded")) {
    error_ = json.contains("error") ? json["error"].get<std::string>() : *reply;
    return std::nullopt;
  }
  // framesDecoded is required; codec and state fall back to empty strings.
  return Stats{json["framesDecoded"].get<int>(), json.value("codec", ""), json.value("state", "")};
}

bool ChromiumViewer::open(const std::string& url) {
  const auto reply = call(nlohmann::json{{"cmd", "open"}, {"url", url}}.dump(), std::chrono::seconds(30));
  if (!reply) return false;
  const auto json = nlohmann::json::parse(*reply, nullptr, false);
  // Only the presence of "ok" matters; its value is not read.
  if (!json.is_object() || !json.contains("ok")) {
    error_ = json.is_object() && json.contains("error") ? json["error"].get<std::string>() : *reply;
    return false;
  }
  return true;
}

std::optional<std::string> ChromiumViewer::text(const std::string& element_id) {
  const auto reply = call(nlohmann::json{{"cmd", "text"}, {"id", element_id}}.dump(), std::chrono::seconds(20));
  if (!reply) return std::nullopt;
  const auto json = nlohmann::json::parse(*reply, nullptr, false);
  // A "text" that is present but not a string is treated as failure.
  if (!json.is_object() || !json.contains("text") || !json["text"].is_string()) {
    error_ = json.is_object() && json.contains("error") ? json["error"].get<std::string>() : *reply;
    return std::nullopt;
  }
  return json["text"].get<std::string>();
}

}  // namespace zarvo_rtc::webrtc::testing
