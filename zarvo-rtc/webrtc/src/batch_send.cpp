#include "batch_send.hpp"

#include <nice/agent.h>

#include <optional>
#include <vector>

#include "gst.hpp"
#include "udp_batch.hpp"

namespace zarvo_rtc::webrtc::detail {
namespace {

// Hands the packets to the kernel on the socket of the agent's selected
// pair, when it is a plain UDP socket (send_datagrams); how many it took, or
// nothing when the pair is relayed, over TCP or not selected yet.
std::optional<std::size_t> send_on_socket(NiceAgent* agent, unsigned stream_id, unsigned component_id,
                                          std::span<const std::span<const std::uint8_t>> packets) {
  const gst::Ref<GObject> socket(G_OBJECT(nice_agent_get_selected_socket(agent, stream_id, component_id)));
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!socket || !nice_agent_get_selected_pair(agent, stream_id, component_id, &local, &remote) || !remote) {
    return std::nullopt;
  }
  sockaddr_storage to{};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
  return send_datagrams(g_socket_get_fd(G_SOCKET(socket.get())), to, packets);
}

}  // namespace

std::size_t send_batch(GObject* agent, unsigned stream_id, unsigned component_id,
                       std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  if (const auto sent = send_on_socket(NICE_AGENT(agent), stream_id, component_id, packets)) return *sent;
  thread_local std::vector<GOutputVector> vectors;
  thread_local std::vector<NiceOutputMessage> messages;
  vectors.resize(packets.size());
  messages.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    vectors[i] = {packets[i].data(), packets[i].size()};
    messages[i] = {&vectors[i], 1};
  }
  GError* error = nullptr;
  const gint sent = nice_agent_send_messages_nonblocking(NICE_AGENT(agent), stream_id, component_id, messages.data(),
                                                         static_cast<guint>(messages.size()), nullptr, &error);
  if (error) g_error_free(error);
  return sent < 0 ? 0 : static_cast<std::size_t>(sent);
}

}  // namespace zarvo_rtc::webrtc::detail
