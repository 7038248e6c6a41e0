/*
 * Unit tests for Host, the view state that sits between the window and the engine, run through
 * HostRig. Each test calls the click handlers, feeds engine events and then pumps them, then
 * checks Host fields and the commands the Host sent. The tests pin down the session rules:
 * adopting an epoch, ignoring another session's events, counting stops until their Ended arrives,
 * and how faults differ before and during live. They also cover the machine texts, the user name
 * lookup, and the log lines written under the "zarvo::ui" logger.
 */
#include "zarvo/ui/host.hpp"

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "host_fixture.hpp"
#include "zarvo_core/log.hpp"

namespace {
using namespace zarvo::ui;
using namespace zarvo_test;
using zarvo_media::probe::CaptureBackend;
using zarvo_media::probe::EncoderBackend;
using zarvo_media::probe::GpuVendor;
using zarvo_media::probe::MediaProbe;
using zarvo_media::probe::VideoCodec;
using EC = EngineCommand;
using EV = EngineEvent;

// Sets (or with nullptr unsets) an environment variable for one scope.
class EnvVar {
 public:
  // The previous value is saved before any change, so the destructor can put it back, or unset the
  // variable if it was unset before. The name pointer is kept as given, so it must outlive the
  // object.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Records of the "zarvo::ui" logger (every target, in fact) for one test.
class LogCapture {
 public:
  // Replaces the logger's sinks with one that writes into out_. The tests match lines of the form
  // "LEVEL  zarvo::ui] message\n".
  LogCapture() { zarvo_core::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// std::get throws if the command is not a GoLive, which fails the test.
const EC::GoLive& go_live_of(const EC& c) { return std::get<EC::GoLive>(c); }

// The view after "start live", RoomReady, Published and a first EncodeStats.
void make_live(HostRig& r, zarvo_rtc::engine::Epoch epoch = 1) {
  // With the default epoch 1, the first EncodeStats after Published sets live.
  r.host->on_go_live();
  r.emit(EV::RoomReady{epoch, room("K7M2QX")});
  r.emit(EV::Published{epoch, room("K7M2QX")});
  r.emit(EV::EncodeStats{30, 30});
  r.host->pump_engine_events();
  // Drains the GoLive so later checks see only new commands.
  r.commands();
}

TEST(HostConstruction, DefaultsAreIdle) {
  HostRig r;
  const Host& h = *r.host;
  EXPECT_EQ(h.watch_link, "\u2014");
  EXPECT_EQ(h.webrtc_text, "idle");
  for (const auto* text : {&h.output_text, &h.bitrate_text, &h.encode_text, &h.audio_text}) {
    EXPECT_EQ(*text, "\u2014");
  }
  EXPECT_FALSE(h.live || h.starting || h.session_active || h.copied || h.room_known());
  EXPECT_EQ(h.epoch, 0u);
  EXPECT_EQ(h.viewers + h.frames, 0u);
  EXPECT_EQ(h.update_status, UpdateStatus::Idle);
  // The default selections read as 1920x1080, 30 fps, 10000 kbps, H.264.
  EXPECT_EQ(read_settings(h.selects), (GoLiveSettings{1920, 1080, 30, 10000, VideoCodec::H264}));
  EXPECT_EQ(h.user, "ana");
}

TEST(HostConstruction, MachineTextsFromTheProbe) {
  struct Case {
    const char* name;
    EncoderBackend h264;
    VideoCodec codec;
    std::vector<VideoCodec> available;
    std::string encoder, codecs;
  };
  // The encoder text is the backend name plus the codec, with " sw" added for software backends.
  // The codecs text joins the available codecs with spaces and is empty when none are available.
  const Case cases[] = {
      {"hardware", EncoderBackend::VideoToolbox, VideoCodec::Hevc, {VideoCodec::Hevc, VideoCodec::H264},
       "VideoToolbox HEVC", "HEVC H.264"},
      {"software", EncoderBackend::X264, VideoCodec::H264, {VideoCodec::H264}, "x264 H.264 sw", "H.264"},
      {"openh264 is software", EncoderBackend::OpenH264, VideoCodec::H264, {}, "OpenH264 H.264 sw", ""},
      {"va-api", EncoderBackend::Vaapi, VideoCodec::Av1,
       {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264}, "VA-API AV1", "HEVC AV1 H.264"},
  };
  for (const auto& c : cases) {
    MediaProbe p;
    p.h264_encoder = c.h264;
    p.codec = c.codec;
    p.available = c.available;
    p.gpu = GpuVendor::Unknown;
    p.capture = CaptureBackend::TestSrc;
    EXPECT_EQ(machine_texts(p), (MachineTexts{"linux", "unknown", c.encoder, "testsrc", c.codecs})) << c.name;
  }
}

TEST(HostConstruction, UserNameFromUserThenUsernameThenHost) {
  struct Case {
    const char* user;
    const char* username;
    std::string want;
  };
  // USER wins whenever it is set, even when empty. Values that user_name() rejects fall through to
  // USERNAME, and then to "host".
  const Case cases[] = {
      {"ana", "bo", "ana"},  {nullptr, "bo", "bo"},        {nullptr, nullptr, "host"},
      {"", "bo", ""},        {"\xff\xfe", "bo", "bo"},     {"\xff", "\xc3", "host"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each iteration, so the cases do not leak into one
    // another.
    EnvVar user("USER", c.user), username("USERNAME", c.username);
    EXPECT_EQ(user_name(), c.want) << (c.user ? c.user : "(unset)");
  }
}

TEST(HostGoLive, SendsTheSelectionsAndStarts) {
  HostRig r;
  // With ZARVO_TESTSRC unset, test_source is false in the GoLive.
  EnvVar testsrc("ZARVO_TESTSRC", nullptr);
  LogCapture log;
  r.host->copied = true;
  // Bitrate row 0 becomes 2500 kbps and codec row 1 becomes HEVC in the command sent.
  r.host->selects.bitrate.selected = 0;
  r.host->selects.codec.selected = 1;
  ASSERT_TRUE(r.host->on_go_live());

  const auto sent = r.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(go_live_of(sent[0]), (EC::GoLive{"ana", "wss://signal.example.test/", 1920, 1080, 30, 2500, false,
                                             VideoCodec::Hevc}));
  const Host& h = *r.host;
  EXPECT_TRUE(h.starting && h.session_active);
  // Starting a new session clears a leftover "copied" flag.
  EXPECT_FALSE(h.live || h.copied);
  EXPECT_EQ(h.output_text, "1920x1080@30");
  // 2500 kbps shows as "2.5 Mbps", with one decimal.
  EXPECT_EQ(h.bitrate_text, "2.5 Mbps");
  EXPECT_EQ(h.audio_text, "\u2026");
  EXPECT_EQ(h.encode_text, "\u2014");
  EXPECT_THAT(log.text(), testing::HasSubstr("INFO  zarvo::ui] start 1920x1080@30 2500k HEVC\n"));
}

// The flag depends only on the variable being present, so an empty value also turns it on.
TEST(HostGoLive, TestSourceFlagIsSetByAnyValueEvenEmpty) {
  for (const char* value : {"", "1"}) {
    HostRig r;
    EnvVar testsrc("ZARVO_TESTSRC", value);
    r.host->on_go_live();
    EXPECT_TRUE(go_live_of(r.commands().at(0)).test_source) << value;
  }
}

// A refused second click sends nothing and leaves telemetry alone: frames keeps the 7 set just
// before.
TEST(HostGoLive, SecondClickWhileStartingOrLiveDoesNothing) {
  HostRig r;
  r.host->on_go_live();
  r.commands();
  EXPECT_FALSE(r.host->on_go_live());
  EXPECT_TRUE(r.commands().empty());
  make_live(r);
  r.host->frames = 7;
  EXPECT_FALSE(r.host->on_go_live());
  EXPECT_TRUE(r.commands().empty());
  EXPECT_EQ(r.host->frames, 7u);
}

// With the command receiver gone, the send fails, yet on_go_live still returns true and the view
// stays starting.
TEST(HostGoLive, GoneEngineLeavesTheViewStarting) {
  HostRig r;
  r.drop_engine();
  EXPECT_TRUE(r.host->on_go_live());
  EXPECT_TRUE(r.host->starting);
}

// The stop zeroes counters and the epoch and clears the room, but output_text and bitrate_text
// keep the settings of the last start (10000 kbps, shown as "10.0 Mbps").
TEST(HostStop, SendsStopAndIsIdleAtOnceKeepingOutputAndBitrate) {
  HostRig r;
  make_live(r);
  r.emit(EV::AudioState{true});
  r.emit(EV::PeerState{{}, "connected"});
  r.emit(EV::ViewerCount{3});
  r.host->pump_engine_events();
  r.host->on_copy_link();

  r.host->on_stop();
  const auto sent = r.commands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EC::Stop>(sent[0]));
  const Host& h = *r.host;
  EXPECT_FALSE(h.live || h.starting || h.session_active || h.copied || h.room_known());
  EXPECT_EQ(h.epoch, 0u);
  EXPECT_EQ(h.watch_link, "\u2014");
  EXPECT_EQ(h.encode_text, "\u2014");
  EXPECT_EQ(h.audio_text, "\u2014");
  EXPECT_EQ(h.webrtc_text, "idle");
  EXPECT_EQ(h.frames + h.viewers, 0u);
  EXPECT_EQ(h.output_text, "1920x1080@30");
  EXPECT_EQ(h.bitrate_text, "10.0 Mbps");
}

TEST(HostCopyLink, OnlyOnceARoomIsKnown) {
  HostRig r;
  EXPECT_EQ(r.host->on_copy_link(), std::nullopt);
  r.host->on_go_live();
  EXPECT_EQ(r.host->on_copy_link(), std::nullopt);
  EXPECT_FALSE(r.host->copied);
  r.emit(EV::RoomReady{1, room("K7M2QX")});
  r.host->pump_engine_events();
  EXPECT_EQ(r.host->on_copy_link(), "https://signal.example.test/w/K7M2QX");
  EXPECT_TRUE(r.host->copied);
}

// Epoch 5 is adopted because the view holds none yet. RoomReady makes the room known, Published
// ends starting without going live, the first EncodeStats sets live, and Ended clears everything.
TEST(HostPump, OneStreamThroughItsMoments) {
  HostRig r;
  struct Moment {
    const char* name;
    std::vector<EV> events;
    bool live, starting, session_active, room;
  };
  r.host->on_go_live();
  const Moment moments[] = {
      {"room ready", {EV::RoomReady{5, room("K7M2QX")}, EV::Bitrate{10000, 10000}}, false, true, true, true},
      {"published", {EV::Published{5, room("K7M2QX")}}, false, false, true, true},
      {"first stats", {EV::EncodeStats{30, 29}}, true, false, true, true},
      {"ended", {EV::ViewerCount{0}, EV::Ended{5}}, false, false, false, false},
  };
  for (const auto& m : moments) {
    for (const auto& e : m.events) r.emit(e);
    EXPECT_TRUE(r.host->pump_engine_events()) << m.name;
    const Host& h = *r.host;
    EXPECT_EQ(h.live, m.live) << m.name;
    EXPECT_EQ(h.starting, m.starting) << m.name;
    EXPECT_EQ(h.session_active, m.session_active) << m.name;
    EXPECT_EQ(h.room_known(), m.room) << m.name;
  }
  // Pumping events never sends commands.
  EXPECT_TRUE(r.commands().size() == 1);  // the go-live only
}

TEST(HostPump, TelemetryEvents) {
  HostRig r;
  make_live(r);
  struct Case {
    EV event;
    std::string Host::*field;
    std::string want;
  };
  // EncodeStats carries frames then fps. Bitrate shows current/target, and a single value when the
  // two are equal (4000 and 10000 give "4.0/10.0 Mbps").
  const Case cases[] = {
      {EV::AudioState{true}, &Host::audio_text, "on"},
      {EV::AudioState{false}, &Host::audio_text, "off"},
      {EV::PeerState{{}, "connecting"}, &Host::webrtc_text, "connecting"},
      {EV::EncodeStats{900, 60}, &Host::encode_text, "60"},
      {EV::Bitrate{4000, 10000}, &Host::bitrate_text, "4.0/10.0 Mbps"},
      {EV::Bitrate{10000, 10000}, &Host::bitrate_text, "10.0 Mbps"},
      {EV::Bitrate{2500, 30000}, &Host::bitrate_text, "2.5/30.0 Mbps"},
  };
  for (const auto& c : cases) {
    r.emit(c.event);
    r.host->pump_engine_events();
    EXPECT_EQ((*r.host).*c.field, c.want);
  }
  r.emit(EV::ViewerCount{4});
  r.emit(EV::ViewerJoined{});
  r.emit(EV::ViewerLeft{});
  // ViewerJoined and ViewerLeft leave the count unchanged; only ViewerCount sets viewers.
  EXPECT_TRUE(r.host->pump_engine_events());  // ignored events still count as taken
  EXPECT_EQ(r.host->viewers, 4u);
  EXPECT_EQ(r.host->frames, 900u);
}

TEST(HostPump, StaleEventsAreIgnored) {
  HostRig r;
  // RoomReady after a stop (its Ended already taken).
  r.host->on_go_live();
  r.host->on_stop();
  // The Ended answers the stop. The RoomReady after it finds no session and is dropped.
  r.emit(EV::ViewerCount{0});
  r.emit(EV::Ended{0});
  r.emit(EV::RoomReady{1, room("K7M2QX")});
  r.host->pump_engine_events();
  EXPECT_FALSE(r.host->room_known());

  // Published and Ended of another epoch once the view holds one.
  r.host->on_go_live();
  r.emit(EV::RoomReady{3, room("AAAAAA")});
  r.emit(EV::Published{2, room("BBBBBB")});
  r.emit(EV::Ended{2});
  r.host->pump_engine_events();
  // Epoch 3 was adopted first, so the Published and Ended of epoch 2 change neither the room nor
  // starting.
  EXPECT_EQ(r.host->epoch, 3u);
  EXPECT_EQ(r.host->room, room("AAAAAA"));
  EXPECT_TRUE(r.host->starting);

  // Published while the view holds no epoch yet takes the event's.
  HostRig s;
  s.host->on_go_live();
  s.emit(EV::Published{4, room("CCCCCC")});
  s.host->pump_engine_events();
  EXPECT_EQ(s.host->epoch, 4u);
  EXPECT_EQ(s.host->watch_link, "https://signal.example.test/w/CCCCCC");
  EXPECT_FALSE(s.host->starting);
}

// With no epoch adopted yet, an Ended of any epoch ends the start.
TEST(HostPump, EndedWithoutAnEpochResetsTheStart) {
  HostRig r;
  r.host->on_go_live();
  r.emit(EV::Ended{9});
  r.host->pump_engine_events();
  EXPECT_FALSE(r.host->session_active || r.host->starting);
}

// Stats still update the texts while idle, but live is set only inside a session.
TEST(HostPump, EncodeStatsWhileIdleDoNotGoLive) {
  HostRig r;
  r.emit(EV::EncodeStats{120, 24});
  r.host->pump_engine_events();
  EXPECT_FALSE(r.host->live);
  EXPECT_EQ(r.host->encode_text, "24");
  EXPECT_EQ(r.host->frames, 120u);
}

// Before live, a fault sends exactly one Stop and resets the room. While live, the fault is only
// logged. While idle, no command is sent.
TEST(HostPump, FaultBeforeLiveStopsOnceAndWhileLiveIsOnlyLogged) {
  LogCapture log;
  {
    HostRig r;
    r.host->on_go_live();
    r.commands();
    r.emit(EV::RoomReady{1, room("K7M2QX")});
    r.emit(EV::Fault{"video pipeline failed"});
    r.host->pump_engine_events();
    const auto sent = r.commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<EC::Stop>(sent[0]));
    EXPECT_FALSE(r.host->session_active || r.host->room_known());
  }
  {
    HostRig r;
    make_live(r);
    r.emit(EV::Fault{"audio lost"});
    r.host->pump_engine_events();
    EXPECT_TRUE(r.commands().empty());
    EXPECT_TRUE(r.host->live);
  }
  {
    HostRig r;  // idle: nothing to stop
    r.emit(EV::Fault{"no session"});
    r.host->pump_engine_events();
    EXPECT_TRUE(r.commands().empty());
  }
  EXPECT_THAT(log.text(), testing::HasSubstr("ERROR zarvo::ui] video pipeline failed\n"));
  EXPECT_THAT(log.text(), testing::HasSubstr("ERROR zarvo::ui] audio lost\n"));
}

// A Notice is written at INFO and changes no field, yet the pump still reports it as taken.
TEST(HostPump, NoticesGoToTheLogOnly) {
  LogCapture log;
  HostRig r;
  r.emit(EV::Notice{"connecting wss://x room K7M2QX"});
  EXPECT_TRUE(r.host->pump_engine_events());
  EXPECT_THAT(log.text(), testing::HasSubstr("INFO  zarvo::ui] connecting wss://x room K7M2QX\n"));
}

// The pump returns true only on the call where the polled status differs from the last one seen.
// on_update_click goes straight to the link's callback.
TEST(HostPump, UpdateStatusAloneCountsAsAChange) {
  HostRig r;
  EXPECT_FALSE(r.host->pump_engine_events());
  *r.update_status = UpdateStatus::Available;
  EXPECT_TRUE(r.host->pump_engine_events());
  EXPECT_EQ(r.host->update_status, UpdateStatus::Available);
  EXPECT_FALSE(r.host->pump_engine_events());
  r.host->on_update_click();
  EXPECT_EQ(*r.update_clicks, 1);
}

TEST(HostPump, ClosedEventChannelIsQuiet) {
  HostRig r;
  // Replacing the test's sender with an empty one leaves the pump with nothing to take, and it
  // returns false.
  r.events = {};
  EXPECT_FALSE(r.host->pump_engine_events());
}

// The engine handles GoLive, Stop, GoLive in order and reports in that order;
// the view sees all of it in one tick. The view must follow the second session.
TEST(HostPump, QuickCancelAndRestartInOneTickFollowsTheNewSession) {
  // The stop puts one Ended in flight. Everything up to Ended{1} is treated as the first
  // session's: the Fault sends no Stop and the EncodeStats do not set live. Ended{1} settles the
  // stop, after which RoomReady{3} is adopted.
  HostRig r;
  r.host->on_go_live();
  r.emit(EV::RoomReady{1, room("AAAAAA")});  // first go-live accepted
  r.host->on_stop();
  r.host->on_go_live();
  // The engine's answer to Stop, then the second go-live.
  r.emit(EV::Fault{"video pipeline failed"});  // the first session's, before its Ended
  r.emit(EV::EncodeStats{10, 30});
  r.emit(EV::Bitrate{3000, 10000});
  r.emit(EV::ViewerCount{0});
  r.emit(EV::Ended{1});
  r.emit(EV::RoomReady{3, room("BBBBBB")});
  r.emit(EV::Bitrate{10000, 10000});
  r.host->pump_engine_events();

  const Host& h = *r.host;
  EXPECT_TRUE(h.session_active && h.starting);
  EXPECT_FALSE(h.live);
  EXPECT_EQ(h.epoch, 3u);
  EXPECT_EQ(h.room, room("BBBBBB"));
  EXPECT_EQ(h.bitrate_text, "10.0 Mbps");
  EXPECT_EQ(h.stops_in_flight, 0u);
  const auto sent = r.commands();
  ASSERT_EQ(sent.size(), 3u);  // GoLive, Stop, GoLive: the old session's fault sends nothing
  EXPECT_TRUE(std::holds_alternative<EC::Stop>(sent[1]));

  r.emit(EV::Published{3, room("BBBBBB")});
  r.emit(EV::EncodeStats{30, 30});
  r.host->pump_engine_events();
  EXPECT_TRUE(r.host->live);
  r.host->on_stop();
  r.emit(EV::ViewerCount{0});
  r.emit(EV::Ended{3});
  r.host->pump_engine_events();
  EXPECT_FALSE(r.host->session_active);
  EXPECT_EQ(r.host->stops_in_flight, 0u);
}

// Each stop waits for its own Ended, whatever epoch that Ended carries. RoomReady{9} comes while
// one Ended is still owed, so only RoomReady{3} is taken.
TEST(HostPump, TwoStopsAreAnsweredByTwoEndeds) {
  HostRig r;
  r.host->on_go_live();
  r.host->on_stop();
  r.host->on_stop();
  r.host->on_go_live();
  r.emit(EV::Ended{1});
  r.emit(EV::RoomReady{9, room("AAAAAA")});  // before the second Ended: still old
  r.emit(EV::Ended{2});
  r.emit(EV::RoomReady{3, room("BBBBBB")});
  r.host->pump_engine_events();
  EXPECT_EQ(r.host->room, room("BBBBBB"));
  EXPECT_TRUE(r.host->session_active);
}

// The Stop could not be sent, so no Ended is owed and the count stays at zero.
TEST(HostPump, StopToAGoneEngineWaitsForNoEnded) {
  HostRig r;
  r.host->on_go_live();
  r.drop_engine();
  r.host->on_stop();
  EXPECT_EQ(r.host->stops_in_flight, 0u);
}

}  // namespace
