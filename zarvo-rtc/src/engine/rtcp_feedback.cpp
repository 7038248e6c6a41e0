/*
 * Turns a peer's RTCP into reports for the engine loop. rtcp_reader_task reads the video sender's
 * packets until a read fails. reports_of maps each REMB to a bitrate report and each receiver
 * report to a loss report carrying its worst fraction lost, optionally folded with local send
 * drops. rtcp_drain_task only reads and discards.
 */
#include "zarvo_rtc/engine/rtcp_feedback.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "zarvo_rtc/send_loss.hpp"
#include "zarvo_rtc_webrtc/webrtc/async.hpp"

namespace zarvo_rtc::engine::rtcp_feedback {

std::vector<ctx::RtcpReport> reports_of(const zarvo_core::id::PeerId& peer, const std::vector<rtcp::Packet>& packets,
                                        const FoldLoss& fold) {
  std::vector<ctx::RtcpReport> out;
  for (const auto& packet : packets) {
    if (const auto* remb = std::get_if<rtcp::ReceiverEstimatedMaximumBitrate>(&packet)) {
      out.emplace_back(ctx::RtcpReport::Remb{peer, remb->bitrate});
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      // A receiver report with no blocks adds nothing.
      if (rr->reports.empty()) continue;
      std::uint8_t worst = 0;
      // For example, blocks with fraction_lost 3 and 20 give 20; a result of zero after folding
      // sends no report.
      for (const auto& block : rr->reports) worst = std::max(worst, block.fraction_lost);
      if (fold) worst = fold(worst);
      if (worst > 0) out.emplace_back(ctx::RtcpReport::Loss{peer, worst});
    }
  }
  return out;
}

namespace {

boost::asio::awaitable<webrtc::Result<std::vector<rtcp::Packet>>> read(webrtc::RtpSender& sender) {
  co_return co_await webrtc::async::call<std::vector<rtcp::Packet>>(
      [&sender](auto done) { sender.read_rtcp(std::move(done)); }, boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> rtcp_reader_task(zarvo_core::id::PeerId peer, std::shared_ptr<webrtc::RtpSender> sender,
                                              std::shared_ptr<webrtc::RtpTrack> video,
                                              ctx::ReportSender<ctx::RtcpReport> rtcp_tx) {
  send_loss::SendLoss dropped;
  FoldLoss fold;
  if (video) {
    // The fold captures dropped and video by reference; both live in this coroutine's frame for as
    // long as the loop calls the fold.
    fold = [&dropped, &video](std::uint8_t reported) {
      const auto stats = video->send_stats();
      return dropped.fold(reported, {stats.packets_sent, stats.packets_dropped});
    };
  }
  for (;;) {
    auto packets = co_await read(*sender);
    // A failed read ends the task.
    if (!packets) break;
    for (auto& report : reports_of(peer, *packets, fold)) (void)rtcp_tx.send(std::move(report));
  }
}

boost::asio::awaitable<void> rtcp_drain_task(std::shared_ptr<webrtc::RtpSender> sender) {
  for (;;) {
    auto packets = co_await read(*sender);
    if (!packets) break;
  }
}

}  // namespace zarvo_rtc::engine::rtcp_feedback
