// What one viewer costs the host: a 1080p30 H.264 stream at 10 Mbit/s
// written, frame by frame as the engine's writer does, to N local peer
// connections. The viewers run in a child process (this program started
// again with --receivers) and only count the RTP packets that arrive, so the
// CPU time measured here is the sending side alone.
//
// Run it in a network namespace of its own, where the kernel's UDP counters
// count only its traffic:
//   unshare -n sh -c 'ip link set lo up && build/default/bench/rtc_fanout_bench'
//
// Each frame is written to every viewer as the engine's writer does.
//
// Counters: cpu_ms_per_viewer_s, the host's CPU time per viewer per second of
// video; packets_per_viewer, the RTP media packets each viewer should get
// (the frames cut by our H.264 packetizer at the same payload limit);
// worst_share, the fewest RTP packets one viewer received (counted at the
// receiver, after its jitter buffer) over packets_per_viewer; max_lag_ms, how
// late the writer started a frame at worst; last_viewer_median_ms and
// last_viewer_max_ms, from when a frame was due to when the write to the last
// viewer returned (a write sends what the viewer's socket takes, so this is
// the slowest viewer's delay from write to send unless its queue holds
// packets back); keeps_up, 1 when worst_share >=
// 0.99 and no frame started a frame period late; rcvbuf_drops, datagrams the
// kernel dropped at full receive buffers (the viewers' side);
// viewer_cores_used, what the viewers' processes (five viewers each) spent.
//
// In the same run, before any connection exists, BM_FanOutH264 measures a
// floor: the same frames, protected by our SRTP and sent with the same
// batched send (udp_batch) on a plain UDP socket per viewer to plain
// counting sockets in the same viewers' processes, with no GStreamer, no ICE
// agent, no send queue and no packets kept for NACKs. floor_ms_per_viewer_s
// is its CPU time per viewer per second; cost_over_floor, the fan-out's
// cpu_ms_per_viewer_s over it, is the figure that holds on any machine
// (absolute milliseconds move with the CPU); floor_worst_share, the floor's
// worst_share.
//
// BM_SessionFanOutH264 sends the same stream through the session instead:
// viewers made as the session makes them (Peer::create, audio track too), the
// frames through the session's video writer (frame channel, per-frame
// snapshot of the track list, writer gate, statistics). Its
// cpu_ms_per_viewer_s beside BM_FanOutH264's is what the session adds.
//
// BM_SlowViewerH264 puts one viewer behind a link slower than the stream
// (see there).
//
// Also: the AV1 packetizer on real 1080p AV1 temporal units beside memcpy of
// the same bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gst_receiver.hpp"
#include "link.hpp"
#include "zarvo_core/process.hpp"
#include "zarvo_rtc/av1_rtp.hpp"
#include "zarvo_rtc/codecs.hpp"
#include "zarvo_rtc/engine/pipeline.hpp"
#include "zarvo_rtc/engine/session.hpp"
#include "zarvo_rtc/engine/peer.hpp"
#include "zarvo_rtc_webrtc/srtp.hpp"
#include "zarvo_rtc/video_out.hpp"
#include "zarvo_test/proc.hpp"
#include "udp_batch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace std::chrono_literals;
namespace process = zarvo_core::process;
namespace webrtc = zarvo_rtc::webrtc;
using Bytes = std::vector<std::uint8_t>;

constexpr int FPS = 30;
constexpr int SECONDS = 6;
const char* g_self = nullptr;

// ---- the viewers' process ---------------------------------------------------

// Plain UDP sockets on 127.0.0.1 that count the datagrams they receive,
// read by one thread (the floor's receivers).
class UdpCounters {
 public:
  static constexpr std::size_t MAX_SOCKETS = 64;
  UdpCounters() : epoll_(::epoll_create1(0)) {}
  ~UdpCounters() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (std::size_t i = 0; i < used_; ++i) ::close(fds_[i]);
    ::close(epoll_);
  }
  // A new socket; its port, or 0.
  int add() {
    if (used_ == MAX_SOCKETS) return 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      if (fd >= 0) ::close(fd);
      return 0;
    }
    fds_[used_] = fd;  // before the reader can see its events
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(used_++);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    if (!reader_.joinable()) reader_ = std::thread([this] { read(); });
    return ntohs(address.sin_port);
  }
  std::vector<int> counts() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < used_; ++i) out.push_back(packets_[i].load());
    return out;
  }

 private:
  void read() {
    static constexpr std::size_t BATCH = 64;
    std::vector<std::array<std::uint8_t, 1500>> buffers(BATCH);
    std::array<iovec, BATCH> vectors{};
    std::array<mmsghdr, BATCH> messages{};
    epoll_event events[16];
    while (!stop_) {
      const int ready = ::epoll_wait(epoll_, events, 16, 100);
      for (int e = 0; e < ready; ++e) {
        const std::uint32_t index = events[e].data.u32;
        for (;;) {
          for (std::size_t i = 0; i < BATCH; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          const int n = ::recvmmsg(fds_[index], messages.data(), BATCH, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          packets_[index] += n;
        }
      }
    }
  }

  int epoll_;
  std::array<int, MAX_SOCKETS> fds_{};
  std::size_t used_ = 0;  // the command loop's
  std::array<std::atomic<int>, MAX_SOCKETS> packets_{};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Reads JSON commands on stdin: {"answer": OFFER} makes one more counting
// receiver and replies {"sdp": ANSWER}; {"udp": true} opens one more plain
// counting socket and replies {"port": PORT}; {"counts": true} replies
// {"packets": [...], "udp": [...]}. Ends at end of input.
int receivers_main() {
  std::vector<std::unique_ptr<webrtc::testing::GstReceiver>> receivers;
  UdpCounters udp;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json reply;
    if (command.contains("answer")) {
      receivers.push_back(std::make_unique<webrtc::testing::GstReceiver>(
          webrtc::testing::GstReceiver::Options{.decode = false}));
      reply["sdp"] = receivers.back()->answer_with_candidates(command["answer"].get<std::string>());
    } else if (command.contains("udp")) {
      reply["port"] = udp.add();
    } else {
      std::vector<int> packets;
      for (const auto& r : receivers) packets.push_back(r->other_rtp_buffers());
      reply["packets"] = packets;
      reply["udp"] = udp.counts();
    }
    std::cout << reply.dump() << std::endl;
  }
  return 0;
}

class Viewers {
 public:
  Viewers() {
    process::Command cmd;
    cmd.program = g_self;
    cmd.args = {"--receivers"};
    cmd.in = process::Stdio::piped();
    cmd.out = process::Stdio::piped();
    child_.emplace(process::Child::spawn(std::move(cmd)).value());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~Viewers() {
    in_.reset();
    (void)child_->wait();
  }
  // CPU time the viewers' process has used, in seconds (0 once it has gone).
  double cpu_seconds() const {
    const auto stat = zarvo_test::proc::stat(child_->pid());
    if (!stat) return 0;
    return static_cast<double>(stat->user_ticks + stat->system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  nlohmann::json call(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto reply = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<process::Child> child_;
  process::UniqueFd in_;
  process::UniqueFd out_;
  std::string buffer_;
};

// ---- clips -------------------------------------------------------------------

Bytes encode(const std::vector<std::string>& codec_args, const std::string& format) {
  char dir_template[] = "/tmp/zarvo-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string out = dir + "/clip";
  process::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
              "-frames:v", std::to_string(FPS * 2), "-pix_fmt", "yuv420p", "-g", "30"};
  cmd.args.insert(cmd.args.end(), codec_args.begin(), codec_args.end());
  cmd.args.insert(cmd.args.end(), {"-f", format, out});
  cmd.in = process::Stdio::null();
  if (!process::Child::spawn(std::move(cmd)).value().wait().value().success()) std::abort();
  FILE* f = std::fopen(out.c_str(), "rb");
  Bytes bytes;
  for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  std::remove(out.c_str());
  ::rmdir(dir.c_str());
  return bytes;
}

// Two seconds of 1080p30 H.264 at 10 Mbit/s, one access unit per frame.
const std::vector<zarvo_rtc::video_out::FrameBytes>& h264_frames() {
  static const auto frames = [] {
    const Bytes stream = encode({"-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-minrate", "10M",
                                 "-maxrate", "10M", "-bufsize", "2M", "-x264-params", "aud=1:nal-hrd=cbr", "-bf", "0"},
                                "h264");
    std::vector<zarvo_rtc::video_out::FrameBytes> out;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0x09) {
        starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
      }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
      out.push_back(std::make_shared<const Bytes>(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                                                  stream.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return out;
  }();
  return frames;
}

// The same picture as AV1 at 10 Mbit/s, one temporal unit per frame.
const std::vector<Bytes>& av1_units() {
  static const auto units = [] {
    const Bytes ivf = encode({"-c:v", "libsvtav1", "-preset", "12", "-b:v", "10M"}, "ivf");
    std::vector<Bytes> out;
    std::size_t at = 32;
    while (at + 12 <= ivf.size()) {
      const std::size_t size = ivf[at] | ivf[at + 1] << 8 | ivf[at + 2] << 16 | std::size_t{ivf[at + 3]} << 24;
      at += 12;
      out.emplace_back(ivf.begin() + static_cast<std::ptrdiff_t>(at), ivf.begin() + static_cast<std::ptrdiff_t>(at + size));
      at += size;
    }
    return out;
  }();
  return units;
}

// Udp OutDatagrams and RcvbufErrors of this network namespace.
std::pair<std::uint64_t, std::uint64_t> udp_counters() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  char line[1024];
  std::uint64_t out = 0, rcvbuf = 0;
  bool header = true;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    if (header) {
      header = false;
      continue;
    }
    unsigned long long in = 0, noports = 0, errors = 0, sent = 0, bufs = 0;
    std::sscanf(line + 4, "%llu %llu %llu %llu %llu", &in, &noports, &errors, &sent, &bufs);
    out = sent;
    rcvbuf = bufs;
  }
  if (f) std::fclose(f);
  return {out, rcvbuf};
}

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// N viewers, connected: five per receiving process, so that receiving
// spreads over the cores. `answers` holds each viewer's answer (its candidates).
struct Fleet {
  std::vector<std::unique_ptr<Viewers>> hosts;
  std::vector<std::shared_ptr<webrtc::PeerConnection>> connections;
  std::vector<std::shared_ptr<zarvo_rtc::video_out::VideoOut>> outs;
  std::vector<std::string> answers;

  double viewers_cpu() const {
    double total = 0;
    for (const auto& h : hosts) total += h->cpu_seconds();
    return total;
  }
  // The fewest RTP packets one viewer (of those `counted`) received.
  int least_received(const std::function<bool(int)>& counted = [](int) { return true; }) const {
    int least = std::numeric_limits<int>::max();
    int viewer = 0;
    for (const auto& h : hosts) {
      for (const int packets : h->call({{"counts", true}})["packets"].get<std::vector<int>>()) {
        if (counted(viewer++)) least = std::min(least, packets);
      }
    }
    return least;
  }
};

// The viewers' processes for n viewers: five viewers each.
std::vector<std::unique_ptr<Viewers>> viewer_hosts(int n) {
  std::vector<std::unique_ptr<Viewers>> hosts;
  for (int i = 0; i < (n + 4) / 5; ++i) hosts.push_back(std::make_unique<Viewers>());
  return hosts;
}

std::optional<Fleet> connect_fleet(int n, std::vector<std::unique_ptr<Viewers>> hosts = {}) {
  Fleet fleet;
  fleet.hosts = hosts.empty() ? viewer_hosts(n) : std::move(hosts);
  for (int i = 0; i < n; ++i) {
    webrtc::MediaEngine engine;
    (void)zarvo_rtc::codecs::register_offered_codecs(engine, zarvo_rtc::codecs::VideoCodec::H264);
    auto pc = webrtc::PeerConnection::create(webrtc::testing::loopback(std::move(engine))).value();
    auto out = zarvo_rtc::video_out::VideoOut::create(
        zarvo_rtc::codecs::video_capability(zarvo_rtc::codecs::VideoCodec::H264), zarvo_rtc::codecs::VideoCodec::H264);
    (void)pc->add_track(out->track());
    std::atomic<bool> gathered{false};
    pc->on_ice_candidate([&gathered](std::optional<webrtc::IceCandidateInit> c) {
      if (!c) gathered = true;
    });
    auto offer = webrtc::testing::wait_for<webrtc::SessionDescription>(
                     [&](auto done) { pc->create_offer(std::move(done)); })
                     .value();
    (void)webrtc::testing::wait_for<void>([&](auto done) { pc->set_local_description(offer, std::move(done)); });
    webrtc::testing::eventually([&] { return gathered.load(); });
    pc->on_ice_candidate(nullptr);
    const auto answer = fleet.hosts[static_cast<std::size_t>(i / 5)]
                            ->call({{"answer", pc->local_description()->sdp}})["sdp"]
                            .get<std::string>();
    (void)webrtc::testing::wait_for<void>(
        [&](auto done) { pc->set_remote_description(webrtc::answer_from_sdp(answer).value(), std::move(done)); });
    fleet.connections.push_back(pc);
    fleet.outs.push_back(out);
    fleet.answers.push_back(answer);
  }
  for (const auto& pc : fleet.connections) {
    if (!webrtc::testing::eventually([&] { return pc->connection_state() == webrtc::PeerConnectionState::Connected; })) {
      return std::nullopt;
    }
  }
  return fleet;
}

// ---- the floor ----------------------------------------------------------------

// What the same fan-out costs with nothing but its unavoidable work: the same
// frames, cut once by the same packetizer, each packet given its RTP header
// and transport-wide sequence number, protected by our SRTP (a context per
// viewer, as each connection has its own key) and handed to the kernel with
// the same batched send, on a plain UDP socket per viewer to a plain
// counting socket in the viewers' processes. No GStreamer, no ICE agent, no
// send queue, no packets kept for NACKs, no sender reports.
struct FloorResult {
  double cpu_ms_per_viewer_s = 0;
  double worst_share = 0;
};

std::optional<FloorResult> measure_floor(std::vector<std::unique_ptr<Viewers>>& hosts, int n) {
  namespace srtp = zarvo_rtc::srtp;
  namespace rtp = zarvo_rtc::rtp;
  constexpr std::uint8_t PAYLOAD_TYPE = 96;
  constexpr std::uint8_t TRANSPORT_CC_ID = 3;
  struct Viewer {
    int fd = -1;
    sockaddr_storage to{};
    std::optional<srtp::Sender> srtp;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint16_t transport_sequence = 0;
    std::vector<std::uint8_t> batch;
  };
  std::mt19937 random(7);
  std::vector<Viewer> viewers(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Viewer& v = viewers[static_cast<std::size_t>(i)];
    const int port = hosts[static_cast<std::size_t>(i / 5)]->call({{"udp", true}})["port"].get<int>();
    v.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port == 0 || v.fd < 0 || ::bind(v.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    auto* to = reinterpret_cast<sockaddr_in*>(&v.to);
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to->sin_port = htons(static_cast<std::uint16_t>(port));
    std::array<std::uint8_t, 30> key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    auto sender = srtp::Sender::create(srtp::Profile::Aes128CmHmacSha1_80, key);
    if (!sender) return std::nullopt;
    v.srtp.emplace(std::move(*sender));
    v.ssrc = static_cast<std::uint32_t>(random());
    v.sequence = static_cast<std::uint16_t>(random());
  }
  const auto& frames = h264_frames();
  std::uint64_t written = 0;
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::span<const std::uint8_t>> packets;
  std::vector<std::size_t> sizes;
  for (int f = 0; f < FPS * SECONDS; ++f) {
    std::this_thread::sleep_until(start + f * std::chrono::nanoseconds(1'000'000'000 / FPS));
    zarvo_rtc::video_out::OutgoingFrame frame(frames[static_cast<std::size_t>(f) % frames.size()], f % 30 == 0);
    const auto& payloads = frame.payloads(zarvo_rtc::codecs::VideoCodec::H264);
    written += payloads.size();
    const auto timestamp = static_cast<std::uint32_t>(f * (rtp::VIDEO_CLOCK_RATE / FPS));
    for (auto& v : viewers) {
      std::size_t total = 0;
      for (const auto& p : payloads) total += rtp::HEADER_SIZE + rtp::TRANSPORT_CC_BLOCK_SIZE + p.bytes.size() + srtp::MAX_TRAILER_SIZE;
      v.batch.resize(total);
      sizes.clear();
      std::size_t at = 0;
      for (const auto& p : payloads) {
        std::uint8_t* out = v.batch.data() + at;
        rtp::write_header({.extension = true, .marker = p.marker, .payload_type = PAYLOAD_TYPE,
                           .sequence = v.sequence++, .timestamp = timestamp, .ssrc = v.ssrc},
                          std::span<std::uint8_t, rtp::HEADER_SIZE>(out, rtp::HEADER_SIZE));
        rtp::write_transport_cc_block(TRANSPORT_CC_ID, v.transport_sequence++,
                                      std::span<std::uint8_t, rtp::TRANSPORT_CC_BLOCK_SIZE>(
                                          out + rtp::HEADER_SIZE, rtp::TRANSPORT_CC_BLOCK_SIZE));
        std::copy(p.bytes.begin(), p.bytes.end(), out + rtp::HEADER_SIZE + rtp::TRANSPORT_CC_BLOCK_SIZE);
        const std::size_t plain = rtp::HEADER_SIZE + rtp::TRANSPORT_CC_BLOCK_SIZE + p.bytes.size();
        const auto size = v.srtp->protect_rtp(std::span<std::uint8_t>(out, plain + srtp::MAX_TRAILER_SIZE), plain);
        if (!size) continue;
        sizes.push_back(*size);
        at += *size;
      }
      packets.clear();
      at = 0;
      for (const std::size_t size : sizes) {
        packets.emplace_back(v.batch.data() + at, size);
        at += size;
      }
      (void)webrtc::detail::send_datagrams(v.fd, v.to, packets);
    }
  }
  std::this_thread::sleep_for(500ms);  // as the fan-out lets its last frames leave
  FloorResult result;
  result.cpu_ms_per_viewer_s = (cpu_seconds() - cpu_before) * 1000.0 / SECONDS / n;
  std::this_thread::sleep_for(500ms);
  int least = std::numeric_limits<int>::max();
  for (const auto& h : hosts) {
    for (const int got : h->call({{"counts", true}})["udp"].get<std::vector<int>>()) least = std::min(least, got);
  }
  result.worst_share = written > 0 ? static_cast<double>(least) / static_cast<double>(written) : 0.0;
  for (auto& v : viewers) ::close(v.fd);
  return result;
}

void BM_FanOutH264(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& frames = h264_frames();
  auto hosts = viewer_hosts(n);
  // The floor first, while no connection (and none of its threads) exists.
  const auto floor = measure_floor(hosts, n);
  if (!floor) {
    state.SkipWithError("the floor's sockets or keys could not be made");
    return;
  }
  auto fleet = connect_fleet(n, std::move(hosts));
  if (!fleet) {
    state.SkipWithError("a viewer did not connect");
    return;
  }
  auto& outs = fleet->outs;
  auto viewers_cpu = [&] { return fleet->viewers_cpu(); };
  std::uint64_t written = 0;
  bool lagged = false;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const double writer_before = cpu_seconds(RUSAGE_THREAD);
    const double viewers_before = viewers_cpu();
    const auto udp_before = udp_counters();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds max_lag{0};
    std::vector<double> last_viewer_ms;  // per frame: from when it was due to when the last viewer's write returned
    for (int f = 0; f < FPS * SECONDS; ++f) {
      const auto due = start + f * std::chrono::nanoseconds(1'000'000'000 / FPS);
      std::this_thread::sleep_until(due);
      max_lag = std::max(max_lag, std::chrono::steady_clock::now() - due);
      // The clip has a keyframe every 30 frames, from its first.
      zarvo_rtc::video_out::OutgoingFrame frame(frames[static_cast<std::size_t>(f) % frames.size()], f % 30 == 0);
      written += frame.payloads(zarvo_rtc::codecs::VideoCodec::H264).size();
      for (const auto& out : outs) zarvo_rtc::video_out::write_video_frame(*out, frame);
      last_viewer_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
    std::sort(last_viewer_ms.begin(), last_viewer_ms.end());
    state.counters["last_viewer_median_ms"] = last_viewer_ms[last_viewer_ms.size() / 2];
    state.counters["last_viewer_max_ms"] = last_viewer_ms.back();
    const double writer = cpu_seconds(RUSAGE_THREAD) - writer_before;
    // Let the last frames leave.
    std::this_thread::sleep_for(500ms);
    const double cpu = cpu_seconds() - cpu_before;
    state.counters["writer_ms_per_viewer_s"] = writer * 1000.0 / SECONDS / n;
    const auto udp_after = udp_counters();
    state.counters["rcvbuf_drops"] = static_cast<double>(udp_after.second - udp_before.second);
    state.counters["max_lag_ms"] = std::chrono::duration<double, std::milli>(max_lag).count();
    lagged = max_lag > std::chrono::nanoseconds(1'000'000'000 / FPS);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["cpu_ms_per_viewer_s"] = cpu * 1000.0 / SECONDS / n;
    state.counters["cpu_cores_used"] = cpu / SECONDS;
    state.counters["viewer_cores_used"] = (viewers_cpu() - viewers_before) / SECONDS;
    state.counters["floor_ms_per_viewer_s"] = floor->cpu_ms_per_viewer_s;
    state.counters["cost_over_floor"] = cpu * 1000.0 / SECONDS / n / floor->cpu_ms_per_viewer_s;
    state.counters["floor_worst_share"] = floor->worst_share;
  }
  std::this_thread::sleep_for(1500ms);
  const int least = fleet->least_received();
  const double share = written > 0 ? static_cast<double>(least) / static_cast<double>(written) : 0.0;
  state.counters["worst_share"] = share;
  state.counters["keeps_up"] = share >= 0.99 && !lagged ? 1 : 0;
  state.counters["packets_per_viewer"] = static_cast<double>(written);
  for (const auto& pc : fleet->connections) pc->close();
}
BENCHMARK(BM_FanOutH264)->Arg(1)->Arg(10)->Arg(25)->Arg(50)->Arg(100)->Arg(150)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The UDP ports of the candidates in an SDP text.
std::vector<int> udp_candidate_ports(const std::string& sdp) {
  std::vector<int> ports;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address;
    int port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    if (transport == "UDP" || transport == "udp") ports.push_back(port);
  }
  return ports;
}

bool run_tc(std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = "tc";
  cmd.args = std::move(args);
  cmd.in = process::Stdio::null();
  auto child = process::Child::spawn(std::move(cmd));
  return child && child->wait().value().success();
}

// One viewer of N behind a link slower than the stream (the rate in Mbit/s is
// the second argument; the stream is 10 Mbit/s): loopback traffic to its
// ports goes through a token bucket, so that its socket refuses packets and
// its send queue fills. For that viewer: slow_delay_median_ms and
// slow_delay_max_ms, from the write of a frame to the send of its last
// packet (the most recent 4,096 frames), and slow_dropped_share, the share of
// frames its queue dropped; for the others the same delays
// (fast_delay_max_ms) and their worst_share of packets received.
void BM_SlowViewerH264(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto rate = std::to_string(state.range(1)) + "mbit";
  const auto& frames = h264_frames();
  auto fleet = connect_fleet(n);
  if (!fleet) {
    state.SkipWithError("a viewer did not connect");
    return;
  }
  if (!run_tc({"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"}) ||
      !run_tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"}) ||
      !run_tc({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", rate, "ceil", rate})) {
    state.SkipWithError("tc refused the token bucket (run in a network namespace of its own, as root)");
    return;
  }
  for (const int port : udp_candidate_ports(fleet->answers[0])) {
    (void)run_tc({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                  "dport", std::to_string(port), "0xffff", "flowid", "1:20"});
  }
  std::uint64_t written = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < FPS * SECONDS; ++f) {
      std::this_thread::sleep_until(start + f * std::chrono::nanoseconds(1'000'000'000 / FPS));
      zarvo_rtc::video_out::OutgoingFrame frame(frames[static_cast<std::size_t>(f) % frames.size()], f % 30 == 0);
      written += frame.payloads(zarvo_rtc::codecs::VideoCodec::H264).size();
      for (const auto& out : fleet->outs) zarvo_rtc::video_out::write_video_frame(*out, frame);
    }
    std::this_thread::sleep_for(500ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  auto stats_of = [&](std::size_t i) {
    return fleet->outs[i]->track()->send_stats();
  };
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto slow = stats_of(0);
  std::sort(slow.recent_delays.begin(), slow.recent_delays.end());
  if (!slow.recent_delays.empty()) {
    state.counters["slow_delay_median_ms"] = ms(slow.recent_delays[slow.recent_delays.size() / 2]);
    state.counters["slow_delay_max_ms"] = ms(slow.recent_delays.back());
  }
  const auto frames_total = slow.frames_sent + slow.frames_dropped;
  state.counters["slow_dropped_share"] =
      frames_total > 0 ? static_cast<double>(slow.frames_dropped) / static_cast<double>(frames_total) : 0.0;
  std::chrono::nanoseconds fast_max{0};
  for (std::size_t i = 1; i < fleet->outs.size(); ++i) {
    for (const auto d : stats_of(i).recent_delays) fast_max = std::max(fast_max, d);
  }
  state.counters["fast_delay_max_ms"] = ms(fast_max);
  std::this_thread::sleep_for(1500ms);
  const int least = fleet->least_received([](int viewer) { return viewer != 0; });
  state.counters["fast_worst_share"] = written > 0 ? static_cast<double>(least) / static_cast<double>(written) : 0.0;
  for (const auto& pc : fleet->connections) pc->close();
  (void)run_tc({"qdisc", "del", "dev", "lo", "root"});
}
BENCHMARK(BM_SlowViewerH264)->Args({10, 6})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SessionFanOutH264(benchmark::State& state) {
  namespace engine = zarvo_rtc::engine;
  const int n = static_cast<int>(state.range(0));
  const auto& frames = h264_frames();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });
  auto [events, view] = engine::EventChannel::create();
  auto [ctx, rx] = engine::ctx::make_engine_ctx(std::move(events));
  std::optional<engine::Session> session;
  session.emplace(io.get_executor(), zarvo_media::probe::MediaProbe{});
  session->state = engine::SessionState::Live;
  session->ice = {};  // loopback only: no STUN lookups
  session->peer_options.local_addresses = {"127.0.0.1"};

  std::vector<std::unique_ptr<Viewers>> hosts;
  for (int i = 0; i < (n + 4) / 5; ++i) hosts.push_back(std::make_unique<Viewers>());
  for (int i = 0; i < n; ++i) {
    const zarvo_core::id::PeerId id{"viewer" + std::to_string(i)};
    auto peer = boost::asio::co_spawn(io,
                                      zarvo_rtc::engine::peer::Peer::create(id, session->ice, ctx.peer_state_tx,
                                                                    ctx.candidate_tx, ctx.rtcp_tx, true,
                                                                    zarvo_rtc::codecs::VideoCodec::H264,
                                                                    session->peer_options),
                                      boost::asio::use_future)
                    .get()
                    .value();
    (void)boost::asio::co_spawn(io, peer->create_offer(), boost::asio::use_future).get().value();
    // Loopback gathering: the candidates are in the local description once they stop coming.
    int candidates = 0;
    for (int quiet = 0; quiet < 30;) {
      std::this_thread::sleep_for(10ms);
      if (rx.candidate_rx.try_receive()) {
        ++candidates;
        quiet = 0;
      } else if (candidates > 0) {
        ++quiet;
      }
    }
    const auto answer = hosts[static_cast<std::size_t>(i / 5)]
                            ->call({{"answer", peer->pc->local_description()->sdp}})["sdp"]
                            .get<std::string>();
    (void)webrtc::testing::wait_for<void>(
        [&](auto done) { peer->pc->set_remote_description(webrtc::answer_from_sdp(answer).value(), std::move(done)); });
    session->peers.emplace(id, std::move(peer));
  }
  session->refresh_tracks();
  for (const auto& [id, peer] : session->peers) {
    if (!webrtc::testing::eventually(
            [&] { return peer->pc->connection_state() == webrtc::PeerConnectionState::Connected; })) {
      state.SkipWithError("a viewer did not connect");
      break;
    }
  }
  for (auto _ : state) {
    auto [tx, frames_rx] = zarvo_core::channel::BoundedChannel<zarvo_media::encode::EncodedFrame>::create(zarvo_media::encode::FRAME_CHANNEL_CAPACITY);
    engine::pipeline::spawn_video_writer(io.get_executor(), std::move(frames_rx), session->video_tracks.subscribe(),
                                         ctx.events, session->video_gate);
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < FPS * SECONDS; ++f) {
      std::this_thread::sleep_until(start + f * std::chrono::nanoseconds(1'000'000'000 / FPS));
      (void)tx.send_blocking({frames[static_cast<std::size_t>(f) % frames.size()], f % 30 == 0, 33333us});
    }
    std::this_thread::sleep_for(500ms);
    const double cpu = cpu_seconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.counters["cpu_ms_per_viewer_s"] = cpu * 1000.0 / SECONDS / n;
    state.counters["cpu_cores_used"] = cpu / SECONDS;
  }
  boost::asio::co_spawn(io, engine::end_session(*session), boost::asio::use_future).get();
  session.reset();
  { auto gone = std::move(rx); }
  work.reset();
  for (auto& t : runtime) t.join();
}
BENCHMARK(BM_SessionFanOutH264)->Arg(1)->Arg(10)->Arg(25)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Av1Packetizer(benchmark::State& state) {
  const auto& units = av1_units();
  std::size_t bytes = 0;
  for (const auto& u : units) bytes += u.size();
  for (auto _ : state) {
    for (const auto& u : units) {
      auto payloads = zarvo_rtc::av1_rtp::packetize_av1(u, zarvo_rtc::rtp::RTP_PAYLOAD_MTU);
      benchmark::DoNotOptimize(payloads);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Av1Packetizer);

void BM_Av1MemcpyReference(benchmark::State& state) {
  const auto& units = av1_units();
  std::size_t bytes = 0;
  for (const auto& u : units) bytes += u.size();
  for (auto _ : state) {
    for (const auto& u : units) {
      auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(u.size());
      std::memcpy(copy.get(), u.data(), u.size());
      benchmark::DoNotOptimize(copy.get());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Av1MemcpyReference);

}  // namespace

int main(int argc, char** argv) {
  g_self = "/proc/self/exe";
  if (argc > 1 && std::strcmp(argv[1], "--receivers") == 0) return receivers_main();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
