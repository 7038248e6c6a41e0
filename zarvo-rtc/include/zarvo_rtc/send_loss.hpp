#pragma once
// What a viewer's send queue dropped, counted as loss for the bitrate
// controller. A viewer whose socket or link cannot take the stream loses
// whole frames in its send queue before they are numbered, so its receiver
// reports never see them: they show only what was lost on the way. Left
// there, such a viewer loses a large share of its frames for as long as the
// stream runs while the rate never moves.
//
// The viewer's own receiver reports set the intervals. At each one, the
// packets dropped since the previous report are added to the ones the report
// says were lost, over every packet of the interval (sent or dropped), and
// the controller gets that one figure in the report's own unit (1/256). So
// it still gets at most one loss figure per receiver report, for the same
// span of time, and a viewer that drops nothing gives exactly what it
// reported.
//
//   SendLoss loss;
//   const std::uint8_t fraction = loss.fold(reported, {stats.packets_sent, stats.packets_dropped});
//
// Pure accounting: no clock (the reports mark time), not thread-safe (one
// reader per viewer owns it).
#include <cstdint>

namespace zarvo_rtc::send_loss {

// What a viewer's send queue has done since its binding was made.
struct Totals {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_dropped = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

class SendLoss {
 public:
  // The fraction lost, in 1/256, of the interval that a receiver report
  // saying `reported` ends, given the queue's `totals` at that report:
  // (dropped * 256 + reported * sent) / (sent + dropped), rounded down as a
  // receiver rounds its own, and at most 255 (everything dropped). With
  // nothing sent or dropped since the previous report, `reported` as it is.
  // Totals below the previous ones (a new binding) count from zero.
  std::uint8_t fold(std::uint8_t reported, Totals totals);

 private:
  Totals previous_{};
};

}  // namespace zarvo_rtc::send_loss
