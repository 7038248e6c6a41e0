#pragma once
// What a viewer's RTCP says to the engine. Per viewer, one task reads the
// video sender's RTCP and reports loss and bitrate estimates; one drains the
// audio sender's. Reading is what passes incoming RTCP through the stack's
// own handling (retransmissions, reports), so both read until the connection
// closes, which fails their reads and ends them.
//
// The loss a viewer's receiver report gives the controller also counts the
// packets its send queue dropped since the previous report (send_loss.hpp):
// those never left, so the viewer cannot report them itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc_webrtc/rtcp.hpp"

namespace zarvo_rtc::engine::rtcp_feedback {

// Turns a receiver report's largest fraction lost into the one the
// controller gets; called once per receiver report that has a block.
using FoldLoss = std::function<std::uint8_t(std::uint8_t reported)>;

// The reports one compound packet gives, in packet order: a Remb per bitrate
// estimate, a Loss per receiver report with at least one block, carrying the
// largest fraction lost among its blocks (passed through `fold` when given)
// when that is above 0. Everything else gives nothing.
std::vector<ctx::RtcpReport> reports_of(const zarvo_core::id::PeerId& peer, const std::vector<rtcp::Packet>& packets,
                                        const FoldLoss& fold = {});

// Reads the video sender's RTCP until the read fails and sends reports_of
// each compound packet; a closed channel drops them. `video`, the viewer's
// RTP video track, gives the send queue's counts
// that each receiver report's loss is folded with.
boost::asio::awaitable<void> rtcp_reader_task(zarvo_core::id::PeerId peer, std::shared_ptr<webrtc::RtpSender> sender,
                                              std::shared_ptr<webrtc::RtpTrack> video,
                                              ctx::ReportSender<ctx::RtcpReport> rtcp_tx);

// Reads the audio sender's RTCP until the read fails and throws it away.
boost::asio::awaitable<void> rtcp_drain_task(std::shared_ptr<webrtc::RtpSender> sender);

}  // namespace zarvo_rtc::engine::rtcp_feedback
