#include "gst.hpp"

#include <mutex>

#include "zarvo_core/log.hpp"

namespace zarvo_rtc::webrtc::gst {
namespace {

thread_local int t_stack_callback_depth = 0;

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  // Nobody runs a main loop for this bus: every message ends here, and a
  // dropped message is ours to release.
  const auto owned = adopt(message);
  const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (!is_error && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return GST_BUS_DROP;
  GError* error = nullptr;
  gchar* debug = nullptr;
  if (is_error) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  const auto owned_debug = adopt(debug);
  const std::string source = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
  const std::string text = error_text(adopt(error), "unknown");
  const auto log = zarvo_core::log::get("zarvo_rtc::peer");
  if (is_error) {
    log->warn("stack error in {}: {}", source, text);
  } else {
    log->debug("stack warning in {}: {}", source, text);
  }
  return GST_BUS_DROP;
}

}  // namespace

Ref<GstElement> make_element(const char* factory, const char* name) {
  return sink(gst_element_factory_make(factory, name));
}

Ref<GstElement> make_pipeline(const std::string& name) { return sink(gst_pipeline_new(name.c_str())); }

void init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void drop_bus_messages(GstElement* pipeline) {
  const auto bus = adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
  gst_bus_set_sync_handler(bus.get(), &on_bus_message, nullptr, nullptr);
}

std::string error_text(const Ref<GError>& error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

Ref<GstSDPMessage> parse_sdp(std::string_view text) {
  if (text.empty() || text.size() > G_MAXUINT || text.find('\0') != std::string_view::npos) return nullptr;
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new(&message) != GST_SDP_OK) return nullptr;
  Ref<GstSDPMessage> owned = adopt(message);
  const auto* bytes = reinterpret_cast<const guint8*>(text.data());
  if (gst_sdp_message_parse_buffer(bytes, static_cast<guint>(text.size()), message) != GST_SDP_OK) return nullptr;
  return owned;
}

std::string sdp_text(const GstSDPMessage* message) {
  const auto text = adopt(gst_sdp_message_as_text(message));
  return text ? std::string(text.get()) : std::string();
}

InStackCallback::InStackCallback() { ++t_stack_callback_depth; }
InStackCallback::~InStackCallback() { --t_stack_callback_depth; }
bool InStackCallback::active() { return t_stack_callback_depth > 0; }

}  // namespace zarvo_rtc::webrtc::gst
