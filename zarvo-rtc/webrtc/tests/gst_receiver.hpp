#pragma once
// A WebRTC viewer for tests: a GStreamer webrtcbin that answers an offer,
// decodes what arrives (H.264, HEVC, Opus) and counts it. ICE on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvo_rtc::webrtc::testing {

// One decoded video picture, as the decoder hands it on.
struct DecodedPicture {
  const std::uint8_t* luma = nullptr;  // the Y plane, valid during the call only
  int stride = 0;
  int width = 0;
  int height = 0;
  // When its access unit left the depayloader, complete; and when it was decoded.
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point decoded;
};

class GstReceiver {
 public:
  struct Options {
    // Drops one in every this many incoming RTP packets (0: none) as they
    // come off the wire, before they are decrypted (as a network would lose
    // them): of all streams together, retransmissions included.
    int drop_every = 0;
    // With drop_every: counts and drops the offer's video stream's own
    // packets only (not the sound, not the retransmissions), so that the
    // reports about the video show exactly that share lost. Counted over all
    // streams, the drops fall on the sound or the video by how their packets
    // happen to interleave, and the video's share strays from the one set.
    bool drop_video_only = false;
    // Counts what arrives without depayloading or decoding it.
    bool decode = true;
    // Asks for what it lost (NACK) on the streams whose offer asks for NACKs
    // (the video), as browsers do, and takes the retransmission stream (RTX)
    // the offer pairs with the video.
    bool send_nacks = false;
    // Every this often (0: never) asks again (NACK) for the last 512 video
    // packets it has seen, as a broken or hostile viewer might (taking the
    // retransmission stream too).
    std::chrono::milliseconds nack_storm_every{0};
    // Keeps the transport-wide sequence number (extension id 1) of every
    // RTP packet that reaches the session, decrypted.
    bool record_transport_sequence = false;
  };
  explicit GstReceiver(Options options);
  GstReceiver() : GstReceiver(Options{}) {}
  ~GstReceiver();
  GstReceiver(const GstReceiver&) = delete;
  GstReceiver& operator=(const GstReceiver&) = delete;

  // Applies the offer, answers it; returns the answer's SDP, or "" on failure.
  std::string answer(const std::string& offer_sdp);
  // The same, but returns once gathering is complete, with the candidates in the answer.
  std::string answer_with_candidates(const std::string& offer_sdp);
  void add_candidate(unsigned mline, const std::string& candidate);
  // Called on a GStreamer thread with each local candidate.
  void on_candidate(std::function<void(unsigned, std::string)> handler);
  // Before the first answer: called on a streaming thread with every decoded
  // picture. The decoder then works on slices, so that a picture leaves it as
  // soon as it is whole.
  void on_picture(std::function<void(const DecodedPicture&)> handler);
  // Before the first answer: the jitter buffers' latency (webrtcbin's own
  // default is 200 ms).
  void set_latency(std::chrono::milliseconds latency);

  int decoded_video_frames() const;
  int decoded_audio_buffers() const;
  int other_rtp_buffers() const;  // media the receiver cannot decode, counted as RTP
  int dropped_rtp_packets() const;
  // RTP media packets (sent again or not) and their bytes off the wire.
  int wire_rtp_packets() const;
  std::int64_t wire_rtp_bytes() const;
  // NACKs sent by the storm.
  int storm_nacks() const;
  // With record_transport_sequence: each packet's SSRC and transport-wide
  // sequence number, in arrival order (packets without one are left out).
  struct TransportSequenced {
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
  };
  std::vector<TransportSequenced> transport_sequences() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Threads and sockets of this process, after GStreamer's idle task threads are gone.
int thread_count();
int socket_count();

}  // namespace zarvo_rtc::webrtc::testing
