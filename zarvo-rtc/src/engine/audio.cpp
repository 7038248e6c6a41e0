/*
 * Starts the audio pipeline and fans its encoded packets out to the viewers' audio tracks:
 * start_audio replaces any running pipeline, reports the outcome as events and spawns a detached
 * writer task that reads the packet channel and writes each packet to the tracks listed at that
 * moment.
 */
#include "zarvo_rtc/engine/audio.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace zarvo_rtc::engine::audio {

void write_audio_frame(webrtc::SampleTrack& track, const zarvo_media::encode::FrameBytes& packet,
                       std::chrono::nanoseconds nominal) {
  // The sample views the packet's bytes and also carries the packet handle; its time is the wall
  // clock at the write, and a failed write is ignored.
  const webrtc::Sample sample{std::span<const std::uint8_t>(*packet), packet, std::chrono::system_clock::now(),
                              nominal};
  (void)track.write_sample(sample);
}

void start_audio(Session& session, const ctx::EngineCtx& ctx) {
  if (auto previous = std::exchange(session.audio, std::nullopt)) previous->stop();
  // The variable being set at all, to any value, disables audio.
  if (std::getenv(std::string(NO_AUDIO_ENV).c_str()) != nullptr) {
    emit(ctx.events, EngineEvent::Notice{"audio disabled (ZARVO_NO_AUDIO)"});
    emit(ctx.events, EngineEvent::AudioState{false});
    return;
  }
  auto started = zarvo_media::audio::AudioPipeline::spawn();
  if (!started) {
    emit(ctx.events, EngineEvent::Notice{fmt::format("audio off ({})", started.error())});
    emit(ctx.events, EngineEvent::AudioState{false});
    return;
  }
  auto& [pipeline, packets] = *started;
  emit(ctx.events, EngineEvent::Notice{fmt::format("audio started {}", pipeline.source())});
  emit(ctx.events, EngineEvent::AudioState{true});
  boost::asio::co_spawn(session.executor, audio_writer_task(std::move(packets), session.audio_tracks.subscribe()),
                        boost::asio::detached);
  session.audio.emplace(std::move(pipeline));
}

boost::asio::awaitable<void> audio_writer_task(zarvo_media::encode::FrameReceiver packets,
                                               tracks::WatchedList<webrtc::SampleTrack>::Subscription tracks) {
  for (;;) {
    auto packet = co_await packets.receive();
    // An empty result from receive ends the task.
    if (!packet) break;
    // A fresh snapshot per packet picks up viewers added or removed since the last one.
    const auto outputs = tracks.snapshot();
    for (const auto& track : *outputs) write_audio_frame(*track, packet->data, packet->duration);
  }
}

}  // namespace zarvo_rtc::engine::audio
