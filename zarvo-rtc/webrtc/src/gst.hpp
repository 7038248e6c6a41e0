#pragma once
// GLib and GStreamer as the stack uses them: one owning handle for every kind
// of object it holds, buffer mapping, promises that complete a Completion,
// SDP messages to and from text, and the mark of code running on the stack's
// own threads. Only the stack's sources include this.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zarvo_rtc_webrtc/webrtc.hpp"

namespace zarvo_rtc::webrtc::gst {

// Gives back one reference (or frees) whatever kind of object it is handed.
struct Release {
  void operator()(GstObject* p) const { gst_object_unref(p); }
  void operator()(GstElement* p) const { gst_object_unref(p); }
  void operator()(GstPad* p) const { gst_object_unref(p); }
  void operator()(GstBus* p) const { gst_object_unref(p); }
  void operator()(GstWebRTCRTPTransceiver* p) const { gst_object_unref(p); }
  void operator()(GstWebRTCICE* p) const { gst_object_unref(p); }
  void operator()(GstRTPHeaderExtension* p) const { gst_object_unref(p); }
  void operator()(GObject* p) const { g_object_unref(p); }
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
  void operator()(GstBuffer* p) const { gst_buffer_unref(p); }
  void operator()(GstMessage* p) const { gst_message_unref(p); }
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
  void operator()(GError* p) const { g_error_free(p); }
  void operator()(gchar* p) const { g_free(p); }
};

// One reference we own. Every object the stack keeps or borrows is held in
// one of these; a raw pointer is only ever lent.
template <class T>
using Ref = std::unique_ptr<T, Release>;

// Takes over the reference a call handed us (transfer full).
template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>(p);
}

// A new reference to an object someone else holds.
template <class T>
Ref<T> share(T* p) {
  if (p) gst_object_ref(p);
  return Ref<T>(p);
}

// Takes the reference that a maker of elements hands out: a floating one is
// made ours, a full one is ours already.
template <class T>
Ref<T> sink(T* p) {
  if (p && g_object_is_floating(p)) gst_object_ref_sink(p);
  return Ref<T>(p);
}

// An element from its factory; null when the factory is missing. Adding it
// to a bin then adds the bin's own reference.
Ref<GstElement> make_element(const char* factory, const char* name = nullptr);

// A new pipeline.
Ref<GstElement> make_pipeline(const std::string& name);

// Starts GStreamer once per process.
void init();

// Logs the pipeline's errors and warnings as they are posted and drops every
// message: nobody runs a main loop for its bus.
void drop_bus_messages(GstElement* pipeline);

// The message of a GError, or `fallback` when there is none.
std::string error_text(const Ref<GError>& error, std::string_view fallback);

// A buffer's bytes, mapped for as long as this lives.
class Mapped {
 public:
  Mapped(GstBuffer* buffer, GstMapFlags flags) : buffer_(buffer) { ok_ = gst_buffer_map(buffer, &map_, flags); }
  ~Mapped() {
    if (ok_) gst_buffer_unmap(buffer_, &map_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  explicit operator bool() const { return ok_; }
  std::span<std::uint8_t> bytes() const { return {map_.data, map_.size}; }

 private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
  bool ok_ = false;
};

// SDP text as GStreamer holds it; null when the text does not parse. An empty
// text and one with a NUL byte are refused here: GStreamer would stop reading
// at the NUL, and asserts (loudly) on an empty text.
Ref<GstSDPMessage> parse_sdp(std::string_view text);
std::string sdp_text(const GstSDPMessage* message);

// Set while one of our handlers runs on a thread of the stack: closing a
// connection there would wait for that very thread.
class InStackCallback {
 public:
  InStackCallback();
  ~InStackCallback();
  InStackCallback(const InStackCallback&) = delete;
  InStackCallback& operator=(const InStackCallback&) = delete;

  static bool active();
};

// One asynchronous webrtcbin call: `on_reply` turns the promise's reply into
// the outcome, and the completion fires exactly once, with Error::Closed when
// the call is dropped unanswered and with Error::Stack for an error reply.
template <class T>
class PromiseCall {
 public:
  using OnReply = std::function<Result<T>(const GstStructure*)>;

  static Ref<GstPromise> make(Completion<T> done, OnReply on_reply) {
    auto* call = new PromiseCall(std::move(done), std::move(on_reply));
    return adopt(gst_promise_new_with_change_func(&PromiseCall::changed, call, &PromiseCall::destroy));
  }

  PromiseCall(const PromiseCall&) = delete;
  PromiseCall& operator=(const PromiseCall&) = delete;
  ~PromiseCall() { fire(std::unexpected(Error{Error::Closed{}})); }

 private:
  PromiseCall(Completion<T> done, OnReply on_reply) : done_(std::move(done)), on_reply_(std::move(on_reply)) {}

  void fire(Result<T> result) {
    if (fired_) return;
    fired_ = true;
    auto callback = std::move(done_);
    if (callback) callback(std::move(result));
  }

  static void changed(GstPromise* promise, gpointer data) {
    InStackCallback scope;
    auto* call = static_cast<PromiseCall*>(data);
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      call->fire(std::unexpected(Error{Error::Closed{}}));
      return;
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      call->fire(std::unexpected(Error{Error::Stack{error_text(adopt(error), "unknown error")}}));
      return;
    }
    call->fire(call->on_reply_(reply));
  }
  static void destroy(gpointer data) { delete static_cast<PromiseCall*>(data); }

  Completion<T> done_;
  OnReply on_reply_;
  bool fired_ = false;
};

}  // namespace zarvo_rtc::webrtc::gst
