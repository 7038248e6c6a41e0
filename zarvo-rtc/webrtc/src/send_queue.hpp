#pragma once
// One viewer's video between the writer and its socket: whole frames, in
// order, never more than SEND_QUEUE_BOUND behind the newest. Writes never
// wait: what the socket does not take now stays queued and goes first at the
// next pump. When the oldest queued frame has waited longer than the bound,
// every queued frame that has not started to leave is dropped, and so is
// every later frame up to the next keyframe: no frame goes out whose
// reference pictures were dropped, and a frame that has started to leave is
// finished first, so the viewer never gets part of an access unit. The
// viewer sees a short freeze, then a clean picture at the live edge.
//
// Sequence numbers are given as frames start to leave, so that frames
// dropped before then leave no gap for the viewer to ask after.
//
//   SendQueue queue(first_sequence);
//   queue.push(std::move(frame), now);                 // false: dropped, waiting for a keyframe
//   queue.pump(now, [&](const QueuedFrame& f, std::size_t from) {
//     return packets_the_socket_took(f.payloads, from);    // a std::size_t
//   });
//
// Pure policy: the clock is passed in; not thread-safe (its owner locks).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "zarvo_rtc_webrtc/rtp.hpp"

namespace zarvo_rtc::webrtc::detail {

// How far a viewer's video may fall behind the newest frame before the queue
// drops to the next keyframe: about one keyframe interval of the encoder
// (one second), so that a viewer that catches up within it loses nothing
// and one that does not waits at most one more interval for a clean picture.
inline constexpr std::chrono::milliseconds SEND_QUEUE_BOUND{1000};

struct QueuedFrame {
  rtp::Payloads payloads;
  std::uint32_t timestamp = 0;
  bool keyframe = false;
  std::chrono::steady_clock::time_point written{};
  // Set when its first packet leaves: packet i carries first_sequence + i.
  std::uint16_t first_sequence = 0;
  std::size_t sent = 0;  // packets the socket has taken
};

class SendQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Sends packets [from, size) of the frame; returns how many the socket took.
  using Transmit = std::function<std::size_t(const QueuedFrame& frame, std::size_t from)>;

  struct Counts {
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_dropped = 0;
    // Packets the socket has taken (a frame's count grows as it leaves), and
    // packets of dropped frames, which never left.
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_dropped = 0;
  };
  // Waits from write to the send of the last packet, of the most recent
  // frames sent (at most this many).
  static constexpr std::size_t WAITS_KEPT = 4096;

  // `first_sequence`: the sequence number of the first packet ever sent.
  explicit SendQueue(std::uint16_t first_sequence) : next_sequence_(first_sequence) {}

  // Queues a frame written at `now`. Refuses it (false, counted as dropped)
  // while the queue waits for a keyframe and this is none, or when it has no packets.
  bool push(QueuedFrame frame, TimePoint now);
  // Drops what has waited too long, then sends queued frames in order until
  // the socket takes less than it is given.
  void pump(TimePoint now, const Transmit& transmit);

  std::size_t frames() const { return queue_.size(); }
  std::size_t packets() const;
  // How long the oldest queued frame has waited; zero when none is queued.
  std::chrono::nanoseconds oldest_wait(TimePoint now) const;
  // Whether the oldest queued frame has started to leave (it is finished
  // before anything else, however long the socket takes).
  bool front_started() const { return !queue_.empty() && queue_.front().sent > 0; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  const Counts& counts() const { return counts_; }
  const std::deque<std::chrono::nanoseconds>& recent_waits() const { return waits_; }

 private:
  void drop_unstarted();

  std::deque<QueuedFrame> queue_;
  std::uint16_t next_sequence_;
  bool waiting_for_keyframe_ = false;
  Counts counts_;
  std::deque<std::chrono::nanoseconds> waits_;
};

}  // namespace zarvo_rtc::webrtc::detail
