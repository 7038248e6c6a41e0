#pragma once
// The audio pipeline driver: start_audio starts the media layer's audio
// pipeline once per go-live and spawns the writer that sends every Opus
// packet to every viewer's audio track. The pipeline then runs unchanged
// (bitrate changes do not touch it) until end_session stops it, which ends
// the writer after the packets already queued.
#include <chrono>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarvo_media/encode/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/ctx.hpp"
#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::engine::audio {

// Writes the packet as one sample (wall-clock time, the packet's nominal
// duration) to the track, which packetizes it as Opus. A failure is dropped.
void write_audio_frame(webrtc::SampleTrack& track, const zarvo_media::encode::FrameBytes& packet,
                       std::chrono::nanoseconds nominal);

// Present in the environment (any value, the empty one included): no audio.
inline constexpr std::string_view NO_AUDIO_ENV = "ZARVO_NO_AUDIO";

// Stops the session's audio pipeline if it has one; then, unless NO_AUDIO_ENV
// is set, starts a new one, stores it and spawns its writer. Emits one
// Notice ("audio disabled (ZARVO_NO_AUDIO)", "audio off ({})" or
// "audio started {}") and then one AudioState. Blocks while the media layer
// lists the devices.
void start_audio(Session& session, const ctx::EngineCtx& ctx);

// Writes each packet to every track of the current snapshot of `tracks`
// until the packet channel ends.
boost::asio::awaitable<void> audio_writer_task(zarvo_media::encode::FrameReceiver packets,
                                               tracks::WatchedList<webrtc::SampleTrack>::Subscription tracks);

}  // namespace zarvo_rtc::engine::audio
