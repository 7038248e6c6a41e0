// The watch page in headless Chromium, in a room of the stand-in service,
// against a host made of our WebRTC stack that joins the same room through the
// signaling client: the page joins as a viewer, answers the host's offers,
// candidates trickle both ways, and the page shows what it decodes.
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chromium_viewer.hpp"
#include "clips.hpp"
#include "link.hpp"
#include "zarvo_core/text.hpp"
#include "zarvo_core/urls.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/video_out.hpp"
#include "zarvo_test/signal_fixture.hpp"
#include "zarvo_test/signal_service.hpp"

namespace zarvo_signal_test {
namespace {

namespace webrtc = zarvo_rtc::webrtc;
using webrtc::testing::ChromiumViewer;
using webrtc::testing::eventually;
using webrtc::testing::Frame;
using webrtc::testing::Pacer;
using zarvo_core::id::PeerId;
using zarvo_core::id::Role;
using zarvo_test::Participant;
using zarvo_test::ServiceLog;
using zarvo_test::SignalService;

// A service whose welcome names no ICE server: nothing leaves the machine.
zarvo_test::ServiceOptions no_stun() {
  zarvo_test::ServiceOptions o;
  o.ice_json = R"({"ice_servers":[]})";
  return o;
}

std::vector<std::shared_ptr<const Frame>> shared(std::vector<Frame> frames) {
  std::vector<std::shared_ptr<const Frame>> out;
  for (auto& f : frames) out.push_back(std::make_shared<const Frame>(std::move(f)));
  return out;
}

// A host as the engine is one, reduced to one viewer: joined to the room over
// the signaling client, it offers H.264 and Opus on a peer connection of its
// own, takes the answer and candidates from a reader thread and sends its
// candidates as they come.
class Host {
 public:
  Host(zarvo_signal::SignalConnection conn, ServerMsg::Welcome welcome)
      : conn_(std::move(conn)), welcome_(std::move(welcome)), reader_([this] { read(); }) {}

  ~Host() {
    stop_ = true;
    reader_.join();
    std::lock_guard lock{mutex_};
    if (pc_) pc_->close();
  }

  const PeerId& id() const { return welcome_.peer_id; }
  const ServerMsg::Welcome& welcome() const { return welcome_; }

  // The first viewer that joined after us, by its peer_joined.
  std::optional<zarvo_core::protocol::PeerInfo> joined() {
    std::lock_guard lock{mutex_};
    return joined_;
  }

  // Sends a new offer to the viewer: on a new connection the first time, on
  // the same one afterwards.
  bool offer(const PeerId& viewer) {
    std::shared_ptr<webrtc::PeerConnection> pc;
    {
      std::lock_guard lock{mutex_};
      if (!pc_) {
        if (!connect(viewer)) return false;
      }
      pc = pc_;
    }
    const auto offer = webrtc::testing::wait_for<webrtc::SessionDescription>(
        [&](auto done) { pc->create_offer(std::move(done)); });
    if (!offer) return false;
    if (!webrtc::testing::wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); })) {
      return false;
    }
    return conn_.tx.send_blocking(ClientMsg::Offer{viewer, offer->sdp}).has_value();
  }

  int answers() const { return *answers_; }
  int viewer_candidates() const { return viewer_candidates_; }
  bool connected() const {
    std::lock_guard lock{mutex_};
    return pc_ && pc_->connection_state() == webrtc::PeerConnectionState::Connected;
  }

 private:
  // Called with mutex_ held.
  bool connect(const PeerId& viewer) {
    webrtc::MediaEngine engine;
    if (!zarvo_rtc::codecs::register_offered_codecs(engine, zarvo_rtc::codecs::VideoCodec::H264)) return false;
    auto pc = webrtc::PeerConnection::create(webrtc::testing::loopback(std::move(engine)));
    if (!pc) return false;
    pc_ = *pc;
    viewer_ = viewer;
    auto tx = conn_.tx;
    pc_->on_ice_candidate([tx, viewer](std::optional<webrtc::IceCandidateInit> c) {
      if (c) (void)tx.send_blocking(ClientMsg::Ice{viewer, c->candidate, c->sdp_mid, c->sdp_mline_index});
    });
    namespace video_out = zarvo_rtc::video_out;
    auto video = video_out::VideoOut::create(zarvo_rtc::codecs::video_capability(zarvo_rtc::codecs::VideoCodec::H264),
                                             zarvo_rtc::codecs::VideoCodec::H264);
    auto audio = webrtc::SampleTrack::create(zarvo_rtc::codecs::opus_capability(), "audio", "zarvo");
    if (!pc_->add_track(video->track()) || !pc_->add_track(audio)) return false;
    // The clip has a key frame every 30.
    video_pacer_ = std::make_unique<Pacer>(std::chrono::milliseconds(33), [video, frames = video_frames_](int i) {
      video_out::OutgoingFrame frame(frames[static_cast<std::size_t>(i) % frames.size()], i % 30 == 0);
      video_out::write_video_frame(*video, frame);
    });
    audio_pacer_ = std::make_unique<Pacer>(std::chrono::milliseconds(20), [audio, packets = audio_packets_](int i) {
      const auto& p = packets[static_cast<std::size_t>(i) % packets.size()];
      (void)audio->write_sample({*p, p, std::chrono::system_clock::now(), std::chrono::milliseconds(20)});
    });
    return true;
  }

  void read() {
    while (!stop_) {
      auto msg = conn_.rx.try_receive();
      if (!msg) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::lock_guard lock{mutex_};
      if (const auto* j = std::get_if<ServerMsg::PeerJoined>(&*msg); j && !joined_) {
        joined_ = j->peer;
      } else if (const auto* a = std::get_if<ServerMsg::Answer>(&*msg); a && pc_ && a->from == viewer_) {
        auto description = webrtc::answer_from_sdp(a->sdp);
        if (description) {
          pc_->set_remote_description(std::move(*description), [answers = answers_](webrtc::Result<void> r) {
            if (r) ++*answers;
          });
        }
      } else if (const auto* c = std::get_if<ServerMsg::Ice>(&*msg); c && pc_ && c->from == viewer_) {
        ++viewer_candidates_;
        pc_->add_ice_candidate({c->candidate, c->sdp_mid, c->sdp_mline_index, std::nullopt}, [](auto) {});
      }
    }
  }

  zarvo_signal::SignalConnection conn_;
  ServerMsg::Welcome welcome_;
  const std::vector<std::shared_ptr<const Frame>> video_frames_ = shared(webrtc::testing::h264_access_units(60));
  const std::vector<std::shared_ptr<const Frame>> audio_packets_ = shared(webrtc::testing::opus_packets(50));
  mutable std::mutex mutex_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  PeerId viewer_;
  std::optional<zarvo_core::protocol::PeerInfo> joined_;
  std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);  // taken ones
  std::atomic<int> viewer_candidates_{0};
  std::unique_ptr<Pacer> video_pacer_;
  std::unique_ptr<Pacer> audio_pacer_;
  std::atomic<bool> stop_{false};
  std::thread reader_;  // last: it starts reading once everything else exists
};

class WatchPageE2e : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(chromium_.error(), "");
  }

  std::unique_ptr<Host> join_host() {
    auto joined = run(zarvo_signal::join_room(service_.url(), room(), "host", fast()));
    if (!joined) {
      ADD_FAILURE() << to_string(joined.error());
      return nullptr;
    }
    return std::make_unique<Host>(std::move(joined->first), std::move(joined->second));
  }

  std::string page(const std::string& id) { return chromium_.text(id).value_or("<" + chromium_.error() + ">"); }

  // Waits until the page's element shows a text for which `ok` holds.
  bool page_shows(const std::string& id, const std::function<bool(const std::string&)>& ok,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return ok(page(id)); }, limit);
  }
  bool page_shows(const std::string& id, const std::string& text) {
    return page_shows(id, [&](const std::string& t) { return t == text; });
  }
  int frames() { return std::atoi(page("frames").c_str()); }

  // Opens the page and waits for the viewer's peer_joined at the host.
  std::optional<PeerId> open_page(Host& host) {
    const std::string url = zarvo_core::urls::watch_origin(service_.url()) + "/w/K7M2QX?name=chromium";
    if (!chromium_.open(url)) {
      ADD_FAILURE() << chromium_.error();
      return std::nullopt;
    }
    if (!eventually([&] { return host.joined().has_value(); })) {
      ADD_FAILURE() << "the page never joined; it says: " << page("status");
      return std::nullopt;
    }
    return host.joined()->id;
  }

  SignalService service_{no_stun()};
  ChromiumViewer chromium_;
};

TEST_F(WatchPageE2e, JoinsAsAViewerAnswersTheHostAndPlaysWhatItSends) {
  auto host = join_host();
  ASSERT_TRUE(host);
  const auto viewer = open_page(*host);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_EQ(host->joined()->name, "chromium");
  EXPECT_EQ(host->joined()->role, Role::Guest);
  const auto joins = service_.log().joins;
  ASSERT_EQ(joins.size(), 2u);
  // (The page's own request, and the browser's for an icon, were connections too.)
  EXPECT_EQ(joins[1], (Participant{joins[1].connection, "K7M2QX", viewer->as_str(), "chromium", Role::Guest}));
  EXPECT_TRUE(page_shows("me", viewer->as_str())) << "the page took its welcome";

  ASSERT_TRUE(host->offer(*viewer));
  EXPECT_TRUE(page_shows("state", "connected")) << page("status");
  EXPECT_TRUE(page_shows("frames", [](const std::string& t) { return std::atoi(t.c_str()) > 0; }))
      << page("frames") << " frames; " << page("status");
  EXPECT_EQ(page("codec"), "H264");
  EXPECT_TRUE(page_shows("audio", [](const std::string& t) { return zarvo_core::text::ascii_lower(t) == "opus"; }))
      << page("audio");
  EXPECT_EQ(page("host"), host->id().as_str());
  EXPECT_EQ(page("status"), "watching");
  EXPECT_THAT(page("lost"), ::testing::MatchesRegex("[0-9]+"));

  EXPECT_EQ(host->answers(), 1);
  EXPECT_GE(host->viewer_candidates(), 1) << "the page trickles its candidates";
  EXPECT_TRUE(host->connected());
  const auto log = service_.log();
  const auto from_page = std::count_if(log.received.begin(), log.received.end(), [&](const ServiceLog::Received& r) {
    return r.peer_id == viewer->as_str() && r.text.starts_with(R"({"t":"ice","to":")" + host->id().as_str());
  });
  EXPECT_EQ(from_page, host->viewer_candidates()) << "as ice messages to the host";
}

// A second offer from the same host renegotiates the page's connection. An
// offer from a new peer id (the host joined again, before the service noticed
// that its old connection ended) replaces the connection, and the old host's
// peer_left then leaves the new one alone. A host that left and came back
// after its peer_left is taken as well.
TEST_F(WatchPageE2e, TakesAnOfferAgainAndOffersFromAHostThatJoinedAgain) {
  auto first = join_host();
  ASSERT_TRUE(first);
  const auto viewer = open_page(*first);
  ASSERT_TRUE(viewer.has_value());
  ASSERT_TRUE(first->offer(*viewer));
  ASSERT_TRUE(page_shows("frames", [](const std::string& t) { return std::atoi(t.c_str()) > 10; })) << page("status");

  ASSERT_TRUE(first->offer(*viewer));
  EXPECT_TRUE(eventually([&] { return first->answers() == 2; })) << "the page answered the offer again";
  const int before = frames();
  EXPECT_TRUE(page_shows("frames", [&](const std::string& t) { return std::atoi(t.c_str()) > before + 15; }))
      << "the same connection goes on: " << page("frames") << " frames, " << before << " before";
  EXPECT_EQ(page("host"), first->id().as_str());

  // The old host is still in the room when the new one calls.
  auto second = join_host();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->offer(*viewer));
  EXPECT_TRUE(page_shows("host", second->id().as_str()));
  EXPECT_TRUE(page_shows("frames", [](const std::string& t) { return std::atoi(t.c_str()) > 10; })) << page("status");
  EXPECT_EQ(page("codec"), "H264");
  EXPECT_EQ(second->answers(), 1);

  ASSERT_TRUE(service_.drop(first->id().as_str()));
  first.reset();
  const int with_second = frames();
  EXPECT_TRUE(page_shows("frames", [&](const std::string& t) { return std::atoi(t.c_str()) > with_second + 15; }))
      << "the old host's leaving does not end the new connection";
  EXPECT_EQ(page("host"), second->id().as_str());

  // The host leaves, the page lets go; it comes back and calls again.
  ASSERT_TRUE(service_.drop(second->id().as_str()));
  EXPECT_TRUE(page_shows("host", "—")) << "the page let go of the host that left";
  second.reset();
  auto third = join_host();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->welcome().role, Role::Host);
  ASSERT_EQ(third->welcome().peers.size(), 1u);
  EXPECT_EQ(third->welcome().peers[0].id, *viewer) << "the same page, still in the room";
  ASSERT_TRUE(third->offer(*viewer));
  EXPECT_TRUE(page_shows("host", third->id().as_str()));
  EXPECT_TRUE(page_shows("frames", [](const std::string& t) { return std::atoi(t.c_str()) > 0; })) << page("status");
  EXPECT_TRUE(page_shows("state", "connected"));
}

}  // namespace
}  // namespace zarvo_signal_test
