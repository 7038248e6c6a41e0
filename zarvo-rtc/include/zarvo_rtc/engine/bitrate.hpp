#pragma once
// How the session follows the bitrate controller: loss reports go to the
// controller (only those of viewers the session still holds), and a changed
// target goes to pipeline::retarget_bitrate, which reports it and restarts the
// video pipeline with it.
#include <cstdint>

#include "zarvo_rtc/abr.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"

namespace zarvo_rtc::engine::bitrate {

// The main loop's handling of an RTCP report. A Loss of a viewer in
// session.peers goes to the controller and a changed target to
// pipeline::retarget_bitrate; a Loss of any other viewer (one that left, or was dropped
// with the rest, while its report was queued) is ignored, so it cannot put
// back an entry that holds everyone's bitrate down. Remb is ignored.
void handle_rtcp_report(Session& session, const ctx::RtcpReport& report, const ctx::EngineCtx& ctx,
                        abr::Clock::time_point now);

// The bitrate step of the main loop's timer, also run when a viewer leaves:
// Abr::reconsider at `now` (nothing while the hold lasts) and, on a change,
// pipeline::retarget_bitrate.
void reconsider_bitrate(Session& session, const ctx::EngineCtx& ctx, abr::Clock::time_point now);

}  // namespace zarvo_rtc::engine::bitrate
