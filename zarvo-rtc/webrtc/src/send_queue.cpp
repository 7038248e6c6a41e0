#include "send_queue.hpp"

#include <algorithm>

namespace zarvo_rtc::webrtc::detail {

bool SendQueue::push(QueuedFrame frame, TimePoint now) {
  if (frame.payloads.empty()) return false;
  if (waiting_for_keyframe_ && !frame.keyframe) {
    ++counts_.frames_dropped;
    counts_.packets_dropped += frame.payloads.size();
    return false;
  }
  if (frame.keyframe && waiting_for_keyframe_) {
    // The keyframe starts a clean picture: whatever still waits ahead of it
    // and has not started to leave is of no use any more.
    drop_unstarted();
    waiting_for_keyframe_ = false;
  }
  frame.written = now;
  frame.sent = 0;
  queue_.push_back(std::move(frame));
  return true;
}

void SendQueue::drop_unstarted() {
  const auto started = [](const QueuedFrame& f) { return f.sent > 0; };
  for (const auto& f : queue_) {
    if (started(f)) continue;
    ++counts_.frames_dropped;
    counts_.packets_dropped += f.payloads.size();
  }
  std::erase_if(queue_, [&](const QueuedFrame& f) { return !started(f); });
}

void SendQueue::pump(TimePoint now, const Transmit& transmit) {
  if (!queue_.empty() && now - queue_.front().written > SEND_QUEUE_BOUND) {
    // Too far behind: keep only a frame that has started to leave, and wait
    // for a keyframe (unless the newest queued frame is one).
    const bool newest_is_key = queue_.back().keyframe && queue_.back().sent == 0;
    std::optional<QueuedFrame> key;
    if (newest_is_key) {
      key = std::move(queue_.back());
      queue_.pop_back();
    }
    drop_unstarted();
    if (key) {
      queue_.push_back(std::move(*key));
    } else {
      waiting_for_keyframe_ = true;
    }
  }
  while (!queue_.empty()) {
    QueuedFrame& front = queue_.front();
    const bool fresh = front.sent == 0;
    if (fresh) front.first_sequence = next_sequence_;
    const std::size_t wanted = front.payloads.size() - front.sent;
    const std::size_t taken = std::min(transmit(front, front.sent), wanted);
    if (fresh && taken > 0) next_sequence_ = static_cast<std::uint16_t>(next_sequence_ + front.payloads.size());
    front.sent += taken;
    counts_.packets_sent += taken;
    if (front.sent < front.payloads.size()) return;
    ++counts_.frames_sent;
    waits_.push_back(now - front.written);
    if (waits_.size() > WAITS_KEPT) waits_.pop_front();
    queue_.pop_front();
  }
}

std::size_t SendQueue::packets() const {
  std::size_t n = 0;
  for (const auto& f : queue_) n += f.payloads.size() - f.sent;
  return n;
}

std::chrono::nanoseconds SendQueue::oldest_wait(TimePoint now) const {
  if (queue_.empty()) return std::chrono::nanoseconds::zero();
  return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - queue_.front().written));
}

}  // namespace zarvo_rtc::webrtc::detail
