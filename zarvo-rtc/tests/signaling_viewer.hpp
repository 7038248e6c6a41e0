#pragma once
// A viewer for end-to-end tests that joins a room through the signaling
// service, as the watch page does, and receives with GStreamer: it says hello
// as a guest, answers every offer (an offer from a new host id gets a new
// receiver in place of the old one; one from the same host is answered on the
// receiver it has), trickles candidates both ways and counts what it decodes.
//
//   SignalingViewer viewer(service.url(), room);
//   ASSERT_TRUE(viewer.wait_welcome());
//   eventually([&] { return viewer.decoded_video_frames() > 30; });
//   viewer.leave();   // as closing the page does; also on destruction
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gst_receiver.hpp"
#include "zarvo_core/id.hpp"
#include "zarvo_signal/client.hpp"

namespace zarvo_rtc::testing {

class SignalingViewer {
 public:
  struct Options {
    std::string name = "viewer";
    webrtc::testing::GstReceiver::Options receiver;
    // Given to every receiver (see GstReceiver::set_latency, on_picture).
    std::optional<std::chrono::milliseconds> latency;
    std::function<void(const webrtc::testing::DecodedPicture&)> on_picture;
    zarvo_signal::Options signaling;
  };

  // Connects and says hello on a thread of its own; returns at once.
  SignalingViewer(std::string base_url, zarvo_core::id::RoomCode room, Options options);
  SignalingViewer(std::string base_url, zarvo_core::id::RoomCode room)
      : SignalingViewer(std::move(base_url), std::move(room), Options{}) {}
  ~SignalingViewer();
  SignalingViewer(const SignalingViewer&) = delete;
  SignalingViewer& operator=(const SignalingViewer&) = delete;

  // Waits for the service's welcome; false when the join failed or the time ran out.
  bool wait_welcome(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<zarvo_core::id::PeerId> id() const;
  // The host id of the latest offer.
  std::optional<zarvo_core::id::PeerId> host() const;
  // Offers received, receivers made (one per host id in turn).
  int offers() const;
  int receivers() const;
  // What the current receiver decoded and dropped (0 without one).
  int decoded_video_frames() const;
  int decoded_audio_buffers() const;
  int dropped_rtp_packets() const;
  // The connection ended or never opened (its reason in error()).
  bool ended() const;
  std::string error() const;

  // Leaves the room at once: the socket closes, the receiver goes.
  void leave();

  struct State;
  struct Io;

 private:
  std::shared_ptr<State> state_;
  // Owns the connection's coroutines (which share state_); its end closes the socket.
  std::unique_ptr<Io> io_;
};

}  // namespace zarvo_rtc::testing
