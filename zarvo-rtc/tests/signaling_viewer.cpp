#include "signaling_viewer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo_rtc::testing {

namespace asio = boost::asio;
using webrtc::testing::GstReceiver;
using zarvo_core::id::PeerId;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::ServerMsg;

// Threads for the connection: one may sit in a blocking answer while the
// other keeps the socket's reader and writer going.
constexpr int IO_THREADS = 2;
// How long leaving waits for the connection to close: the close frame and its
// answer take a round trip on loopback; the client's own close wait is 8 s.
constexpr auto LEAVE_WAIT = std::chrono::seconds(10);

struct SignalingViewer::Io {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  // The select between the next message and leaving runs here.
  asio::strand<asio::io_context::executor_type> strand{context.get_executor()};
  // Expires (at the beginning of time) when the viewer leaves; used on the strand only.
  asio::steady_timer leaving{strand, asio::steady_timer::time_point::max()};
  std::vector<std::thread> threads;
};

struct SignalingViewer::State {
  Options options;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<PeerId> id;
  std::optional<PeerId> host;
  std::shared_ptr<GstReceiver> receiver;
  // What the receiver's candidates go out on; reset when the viewer leaves.
  std::optional<zarvo_core::channel::BoundedSender<ClientMsg>> tx;
  int offers = 0;
  int receivers = 0;
  bool ended = false;
  std::string error;

  std::shared_ptr<GstReceiver> current() const {
    std::lock_guard lock(mutex);
    return receiver;
  }
  void finish(std::string why) {
    std::lock_guard lock(mutex);
    ended = true;
    if (error.empty()) error = std::move(why);
    changed.notify_all();
  }
};

namespace {

// A new receiver whose candidates go to `host` through the state's sender.
std::shared_ptr<GstReceiver> make_receiver(const std::shared_ptr<SignalingViewer::State>& s, const PeerId& host) {
  auto receiver = std::make_shared<GstReceiver>(s->options.receiver);
  if (s->options.latency) receiver->set_latency(*s->options.latency);
  if (s->options.on_picture) receiver->on_picture(s->options.on_picture);
  std::weak_ptr<SignalingViewer::State> weak = s;
  receiver->on_candidate([weak, host](unsigned mline, std::string candidate) {
    auto state = weak.lock();
    if (!state) return;
    std::optional<zarvo_core::channel::BoundedSender<ClientMsg>> tx;
    {
      std::lock_guard lock(state->mutex);
      tx = state->tx;
    }
    if (tx) {
      (void)tx->send_blocking(ClientMsg::Ice{host, std::move(candidate), std::nullopt, static_cast<std::uint16_t>(mline)});
    }
  });
  return receiver;
}

// The next message, or none when the connection ended or the viewer leaves.
asio::awaitable<std::optional<ServerMsg>> next_or_leave(zarvo_core::channel::BoundedReceiver<ServerMsg>& rx,
                                                        asio::steady_timer& leaving) {
  using namespace asio::experimental::awaitable_operators;
  auto next = co_await (rx.receive() || leaving.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (next.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(next));
}

// Joins, answers and relays until the connection ends or the viewer leaves;
// then drops both ends of the connection, which closes it properly.
asio::awaitable<void> run(std::shared_ptr<SignalingViewer::State> s, std::string base_url, zarvo_core::id::RoomCode room,
                          SignalingViewer::Io& io) {
  auto connected = co_await zarvo_signal::connect(base_url, room, s->options.signaling);
  if (!connected) {
    s->finish(to_string(connected.error()));
    co_return;
  }
  auto tx = connected->tx;
  {
    std::lock_guard lock(s->mutex);
    s->tx = tx;
  }
  // g++ 12 destroys temporaries of a co_await's operand twice: name every message first.
  ClientMsg hello_msg = ClientMsg::Hello{s->options.name, zarvo_core::id::Role::Guest, zarvo_signal::PROTOCOL_VERSION};
  auto hello = co_await tx.send(std::move(hello_msg));
  if (!hello) {
    s->finish("hello not sent");
    co_return;
  }
  for (;;) {
    auto message = co_await asio::co_spawn(io.strand, next_or_leave(connected->rx, io.leaving), asio::use_awaitable);
    if (!message) break;
    if (auto* welcome = std::get_if<ServerMsg::Welcome>(&*message)) {
      std::lock_guard lock(s->mutex);
      s->id = welcome->peer_id;
      s->changed.notify_all();
    } else if (auto* offer = std::get_if<ServerMsg::Offer>(&*message)) {
      std::shared_ptr<GstReceiver> receiver;
      {
        std::lock_guard lock(s->mutex);
        ++s->offers;
        if (!s->receiver || s->host != offer->from) {
          s->host = offer->from;
          s->receiver = make_receiver(s, offer->from);
          ++s->receivers;
        }
        receiver = s->receiver;
      }
      const std::string answer = receiver->answer(offer->sdp);
      if (answer.empty()) continue;  // the receiver printed why
      ClientMsg answer_msg = ClientMsg::Answer{offer->from, answer};
      auto sent = co_await tx.send(std::move(answer_msg));
      if (!sent) break;
    } else if (auto* ice = std::get_if<ServerMsg::Ice>(&*message)) {
      std::shared_ptr<GstReceiver> receiver;
      {
        std::lock_guard lock(s->mutex);
        if (s->host == ice->from) receiver = s->receiver;
      }
      if (receiver) receiver->add_candidate(ice->sdp_mline_index.value_or(0), ice->candidate);
    } else if (auto* error = std::get_if<ServerMsg::Error>(&*message)) {
      std::lock_guard lock(s->mutex);
      s->error = error->message;
    }
  }
  s->finish("connection ended");
}

}  // namespace

SignalingViewer::SignalingViewer(std::string base_url, zarvo_core::id::RoomCode room, Options options)
    : state_(std::make_shared<State>()), io_(std::make_unique<Io>()) {
  state_->options = std::move(options);
  asio::co_spawn(io_->context, run(state_, std::move(base_url), std::move(room), *io_), asio::detached);
  for (int i = 0; i < IO_THREADS; ++i) io_->threads.emplace_back([io = io_.get()] { io->context.run(); });
}

SignalingViewer::~SignalingViewer() { leave(); }

void SignalingViewer::leave() {
  if (!io_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->tx.reset();
  }
  // The connection closes as a page's does when it goes: a close frame, then
  // the socket once the service answers. A viewer still connecting finishes
  // that first (within the signaling limits).
  asio::post(io_->strand, [io = io_.get()] { io->leaving.expires_at(asio::steady_timer::time_point::min()); });
  io_->work.reset();
  const auto until = std::chrono::steady_clock::now() + LEAVE_WAIT;
  while (!io_->context.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  io_->context.stop();
  for (auto& t : io_->threads) t.join();
  io_.reset();
  std::shared_ptr<GstReceiver> receiver;
  {
    std::lock_guard lock(state_->mutex);
    receiver = std::exchange(state_->receiver, nullptr);
    state_->ended = true;
  }
}

bool SignalingViewer::wait_welcome(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->id.has_value() || state_->ended; });
  return state_->id.has_value();
}

std::optional<PeerId> SignalingViewer::id() const {
  std::lock_guard lock(state_->mutex);
  return state_->id;
}
std::optional<PeerId> SignalingViewer::host() const {
  std::lock_guard lock(state_->mutex);
  return state_->host;
}
int SignalingViewer::offers() const {
  std::lock_guard lock(state_->mutex);
  return state_->offers;
}
int SignalingViewer::receivers() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}
int SignalingViewer::decoded_video_frames() const {
  auto r = state_->current();
  return r ? r->decoded_video_frames() : 0;
}
int SignalingViewer::decoded_audio_buffers() const {
  auto r = state_->current();
  return r ? r->decoded_audio_buffers() : 0;
}
int SignalingViewer::dropped_rtp_packets() const {
  auto r = state_->current();
  return r ? r->dropped_rtp_packets() : 0;
}
bool SignalingViewer::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}
std::string SignalingViewer::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace zarvo_rtc::testing
