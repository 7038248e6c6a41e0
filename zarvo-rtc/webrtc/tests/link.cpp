#include "link.hpp"

namespace zarvo_rtc::webrtc::testing {

Configuration loopback(MediaEngine engine) {
  Configuration config;
  config.media_engine = std::move(engine);
  config.local_addresses = {"127.0.0.1"};
  return config;
}

Link::Link(Configuration config, GstReceiver::Options options)
    : pc(PeerConnection::create(std::move(config)).value()), receiver(std::make_unique<GstReceiver>(options)) {
  pc->on_connection_state_change([this](PeerConnectionState s) {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
  });
  GstReceiver* rx = receiver.get();
  pc->on_ice_candidate([this, rx](std::optional<IceCandidateInit> c) {
    if (!c) {
      std::lock_guard lock(mutex_);
      ++ends_of_gathering_;
      return;
    }
    rx->add_candidate(c->sdp_mline_index.value_or(0), c->candidate);
  });
  std::weak_ptr<PeerConnection> weak = pc;
  receiver->on_candidate([weak](unsigned mline, std::string candidate) {
    if (auto p = weak.lock()) {
      p->add_ice_candidate({std::move(candidate), std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt},
                           [](Result<void>) {});
    }
  });
}

Link::~Link() { pc->close(); }

std::string Link::negotiate() {
  auto offer = wait_for<SessionDescription>([&](auto done) { pc->create_offer(std::move(done)); });
  if (!offer) return "";
  if (!wait_for<void>([&](auto done) { pc->set_local_description(*offer, std::move(done)); })) return "";
  auto answer = answer_from_sdp(receiver->answer(offer->sdp));
  if (!answer) return "";
  if (!wait_for<void>([&](auto done) { pc->set_remote_description(*answer, std::move(done)); })) return "";
  return offer->sdp;
}

bool Link::connected() {
  return eventually([&] { return pc->connection_state() == PeerConnectionState::Connected; });
}

std::vector<PeerConnectionState> Link::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

int Link::ends_of_gathering() const {
  std::lock_guard lock(mutex_);
  return ends_of_gathering_;
}

Pacer::Pacer(std::chrono::milliseconds period, std::function<void(int)> write)
    : thread_([this, period, write = std::move(write)] {
        for (int i = 0; !stop_; ++i) {
          write(i);
          std::this_thread::sleep_for(period);
        }
      }) {}

Pacer::~Pacer() {
  stop_ = true;
  thread_.join();
}

}  // namespace zarvo_rtc::webrtc::testing
