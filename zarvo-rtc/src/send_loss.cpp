#include "zarvo_rtc/send_loss.hpp"

#include <algorithm>

namespace zarvo_rtc::send_loss {

std::uint8_t SendLoss::fold(std::uint8_t reported, Totals totals) {
  if (totals.packets_sent < previous_.packets_sent || totals.packets_dropped < previous_.packets_dropped) {
    previous_ = {};
  }
  const std::uint64_t sent = totals.packets_sent - previous_.packets_sent;
  const std::uint64_t dropped = totals.packets_dropped - previous_.packets_dropped;
  previous_ = totals;
  if (sent + dropped == 0) return reported;
  // The report's fraction stands for reported/256 of the packets that left;
  // every dropped packet is lost for the viewer as well.
  const std::uint64_t lost = dropped * 256 + std::uint64_t{reported} * sent;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(lost / (sent + dropped), 255));
}

}  // namespace zarvo_rtc::send_loss
