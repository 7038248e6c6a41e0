#pragma once
// run_engine: the engine's one decision maker. It owns the session and the
// receiving half of the signaling connection and reacts, one at a time, to
// eight sources: commands, pipeline reports, join outcomes, signaling
// messages, its timer (bitrate hold, rejoin back-off), RTCP reports, local
// candidates and peer states. Every select runs on a strand of the caller's
// executor; handlers never run concurrently.
#include <boost/asio/awaitable.hpp>

#include "zarvo_rtc/engine.hpp"
#include "zarvo_rtc/engine/options.hpp"

namespace zarvo_rtc::engine {

// Runs until Terminate (after the session's teardown) or until every command
// sender is gone (without it). Emits the probe notice first.
boost::asio::awaitable<void> run_engine(CommandReceiver commands, EventSender events, EngineOptions options = {});

}  // namespace zarvo_rtc::engine
