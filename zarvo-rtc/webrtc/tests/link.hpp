#pragma once
// Our peer connection tied to a GStreamer receiver on loopback: trickled
// candidates both ways, the connection states we reported, and a helper to
// wait for the stack's completions.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gst_receiver.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc::testing {

template <class T>
Result<T> wait_for(const std::function<void(Completion<T>)>& start) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  start([promise](Result<T> r) { promise->set_value(std::move(r)); });
  auto future = promise->get_future();
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected(Error{Error::Stack{"no completion"}});
  }
  return future.get();
}

// Gathering on 127.0.0.1 only.
Configuration loopback(MediaEngine engine);

struct Link {
  std::shared_ptr<PeerConnection> pc;
  std::unique_ptr<GstReceiver> receiver;

  explicit Link(Configuration config, GstReceiver::Options options = {});
  // Closes the connection while the state history it reports to still exists.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Offer, answer, remote description; returns the offer's SDP ("" on failure).
  std::string negotiate();
  // Waits for "connected".
  bool connected();
  std::vector<PeerConnectionState> states() const;
  int ends_of_gathering() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PeerConnectionState> states_;
  int ends_of_gathering_ = 0;
};

// Calls `write(i)` for i = 0, 1, 2, ... every `period` on a thread of its own
// until destroyed.
class Pacer {
 public:
  Pacer(std::chrono::milliseconds period, std::function<void(int)> write);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarvo_rtc::webrtc::testing
