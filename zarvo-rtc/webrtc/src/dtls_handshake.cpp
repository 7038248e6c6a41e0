#include "dtls_handshake.hpp"

#include <nice/agent.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::detail {

struct HandshakeWatch::Shared {
  std::mutex mutex;
  bool closed = false;
  bool taken = false;
  bool refused = false;  // said once in the log
  std::optional<DirectTransport> ready;
  // Every handler connected, with the object it is on.
  std::vector<std::pair<gst::Ref<GstElement>, gulong>> handlers;
};

namespace {

using Shared = HandshakeWatch::Shared;

constexpr std::string_view LOG_TARGET = "zarvo_rtc::direct";
// DTLS-SRTP's protection profile numbers as the stack's DTLS encoder reports them.
constexpr guint CIPHER_AES_128_ICM = 1;
constexpr guint AUTH_HMAC_SHA1_32 = 1;
constexpr guint AUTH_HMAC_SHA1_80 = 2;

std::string_view factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return {};
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name ? std::string_view(name) : std::string_view{};
}

// `element` and, when it is a bin, every element inside it at any depth,
// with a reference each.
std::vector<gst::Ref<GstElement>> element_and_inside(GstElement* element) {
  std::vector<gst::Ref<GstElement>> out;
  out.push_back(gst::share(element));
  if (!GST_IS_BIN(element)) return out;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        out.push_back(gst::share(GST_ELEMENT(g_value_get_object(&item))));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        out.resize(1);
        gst_iterator_resync(it);
        break;
      default: done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// The RTP component's sink among the children of `bin` (not deeper).
gst::Ref<GstElement> rtp_sink_in(GstBin* bin) {
  gst::Ref<GstElement> found;
  GstIterator* it = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (factory_name(element) == "nicesink") {
      guint component = 0;
      g_object_get(element, "component", &component, nullptr);
      if (component == NICE_COMPONENT_TYPE_RTP) found = gst::share(element);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The sink of the transport the encoder belongs to: the RTP component's sink
// in the nearest bin around the encoder that holds one.
gst::Ref<GstElement> transport_sink(GstElement* dtlsenc) {
  auto bin = gst::adopt(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(dtlsenc))));
  while (bin && GST_IS_BIN(bin.get())) {
    if (auto sink = rtp_sink_in(GST_BIN(bin.get()))) return sink;
    bin = gst::adopt(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(bin.get()))));
  }
  return {};
}

// The encoder's key as an SRTP sender; nothing before its handshake has
// ended, or (said once) for a profile or key this side cannot use.
std::optional<srtp::Sender> encoder_sender(GstElement* dtlsenc, bool& refused) {
  GstBuffer* raw = nullptr;
  g_object_get(dtlsenc, "encoder-key", &raw, nullptr);
  const auto key = gst::adopt(raw);
  if (!key) return std::nullopt;
  guint cipher = 0;
  guint auth = 0;
  g_object_get(dtlsenc, "srtp-cipher", &cipher, "srtp-auth", &auth, nullptr);
  if (cipher != CIPHER_AES_128_ICM || (auth != AUTH_HMAC_SHA1_32 && auth != AUTH_HMAC_SHA1_80)) {
    if (!refused) {
      zarvo_core::log::get(LOG_TARGET)->warn("SRTP profile (cipher {}, auth {}) not supported: video not sent",
                                             cipher, auth);
    }
    refused = true;
    return std::nullopt;
  }
  const gst::Mapped map(key.get(), GST_MAP_READ);
  if (!map) return std::nullopt;
  auto sender = srtp::Sender::create(
      auth == AUTH_HMAC_SHA1_80 ? srtp::Profile::Aes128CmHmacSha1_80 : srtp::Profile::Aes128CmHmacSha1_32,
      map.bytes());
  if (!sender) {
    if (!refused) zarvo_core::log::get(LOG_TARGET)->warn("SRTP key not usable: {}", sender.error());
    refused = true;
    return std::nullopt;
  }
  return std::move(*sender);
}

// Makes the transport from an encoder whose key may have arrived.
void look_at(Shared& shared, GstElement* dtlsenc) {
  std::lock_guard lock(shared.mutex);
  if (shared.closed || shared.taken || shared.ready) return;
  const auto sink = transport_sink(dtlsenc);
  if (!sink) return;
  auto sender = encoder_sender(dtlsenc, shared.refused);
  if (!sender) return;
  GObject* agent = nullptr;
  guint stream_id = 0;
  g_object_get(sink.get(), "agent", &agent, "stream", &stream_id, nullptr);
  if (!agent) return;
  shared.ready.emplace(DirectTransport{std::move(*sender), gst::adopt(agent), stream_id, NICE_COMPONENT_TYPE_RTP});
}

// The handlers hold the shared state, never the watch.
gpointer hold(const std::shared_ptr<Shared>& shared) { return new std::shared_ptr<Shared>(shared); }
void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }
Shared& held(gpointer data) { return **static_cast<std::shared_ptr<Shared>*>(data); }

void on_key_received(GstElement* dtlsenc, gpointer data) { look_at(held(data), dtlsenc); }

// Listens on every DTLS encoder in `element` (itself or inside it) not
// listened on yet, and looks at each once: its key may be there already.
void watch_encoders(const std::shared_ptr<Shared>& shared, GstElement* element) {
  std::vector<gst::Ref<GstElement>> fresh;
  for (auto& e : element_and_inside(element)) {
    if (factory_name(e.get()) != "dtlsenc") continue;
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return;
    const bool known = std::any_of(shared->handlers.begin(), shared->handlers.end(),
                                   [&](const auto& h) { return h.first.get() == e.get(); });
    if (known) continue;
    const gulong id = g_signal_connect_data(e.get(), "on-key-received", G_CALLBACK(on_key_received), hold(shared),
                                            release, GConnectFlags{});
    shared->handlers.emplace_back(gst::share(e.get()), id);
    fresh.push_back(std::move(e));
  }
  for (const auto& e : fresh) look_at(*shared, e.get());
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  watch_encoders(*static_cast<std::shared_ptr<Shared>*>(data), element);
}

}  // namespace

HandshakeWatch::HandshakeWatch(GstElement* webrtc) : shared_(std::make_shared<Shared>()) {
  const gulong id = g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added),
                                          hold(shared_), release, GConnectFlags{});
  {
    std::lock_guard lock(shared_->mutex);
    shared_->handlers.emplace_back(gst::share(webrtc), id);
  }
  watch_encoders(shared_, webrtc);
}

HandshakeWatch::~HandshakeWatch() {
  std::vector<std::pair<gst::Ref<GstElement>, gulong>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->ready.reset();
    handlers.swap(shared_->handlers);
  }
  for (auto& [element, id] : handlers) g_signal_handler_disconnect(element.get(), id);
}

std::optional<DirectTransport> HandshakeWatch::take() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->ready) return std::nullopt;
  shared_->taken = true;
  return std::exchange(shared_->ready, std::nullopt);
}

}  // namespace zarvo_rtc::webrtc::detail
