/*
 * Turns protocol messages into text in two ways: client messages become compact JSON objects for
 * the wire, and server messages, peers and media states become readable debug texts of the form
 * `Name { field: value }`. Both paths visit the message's variant with a functor, Writer or Debug,
 * and that functor appends to one shared output string. Writer writes the opening brace and the
 * tag but never the closing brace, which to_json appends after the visit. Debug relies on Record,
 * whose destructor closes each record, so nested records close inner before outer.
 */
#include "zarvo_core/protocol.hpp"

#include <concepts>

#include <fmt/format.h>

#include "zarvo_core/text.hpp"

namespace zarvo_core::protocol {
namespace {

// ---- the writer -------------------------------------------------------------

void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Only control bytes below 0x20, the quote and the backslash are escaped. Every other byte,
    // including DEL and the bytes of UTF-8 sequences, is copied as is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the unescaped run before this byte in one append, so plain text costs one copy per
    // run rather than one per byte.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // Copies the tail after the last escaped byte; with no escapes this is the whole string.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Writes a member separator and then the key, with the key not escaped. The leading comma needs a
// member already open in the object, and each Writer overload provides one by writing the tag
// first.
void put_key(std::string& out, std::string_view key) {
  out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_field(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  put_string(out, value);
}

void put_field(std::string& out, std::string_view key, bool value) {
  put_key(out, key);
  out += value ? "true" : "false";
}

void put_field(std::string& out, std::string_view key, std::uint64_t value) {
  put_key(out, key);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Any role other than Host is written as "guest".
std::string_view wire_name(id::Role role) { return role == id::Role::Host ? "host" : "guest"; }

// Appends one client message's members to out after its tag member; the closing brace is left to
// to_json.
struct Writer {
  std::string& out;

  void operator()(const ClientMsg::Hello& m) const {
    out += R"({"t":"hello")";
    put_field(out, "name", m.name);
    put_field(out, "role", wire_name(m.role));
    put_field(out, "v", std::uint64_t{m.v});
  }
  template <class M>
    requires std::same_as<M, ClientMsg::Offer> || std::same_as<M, ClientMsg::Answer>
  void operator()(const M& m) const {
    // The tag is chosen at compile time from the alternative's type, so one body serves both Offer
    // and Answer.
    out += std::same_as<M, ClientMsg::Offer> ? R"({"t":"offer")" : R"({"t":"answer")";
    put_field(out, "to", m.to.as_str());
    put_field(out, "sdp", m.sdp);
  }
  void operator()(const ClientMsg::Ice& m) const {
    out += R"({"t":"ice")";
    put_field(out, "to", m.to.as_str());
    put_field(out, "candidate", m.candidate);
    // The optional ICE fields are left out entirely when empty, not written as null.
    if (m.sdp_mid) put_field(out, "sdp_mid", *m.sdp_mid);
    if (m.sdp_mline_index) put_field(out, "sdp_mline_index", std::uint64_t{*m.sdp_mline_index});
  }
  void operator()(const ClientMsg::Media& m) const {
    out += R"({"t":"media")";
    put_field(out, "screen", m.state.screen);
    put_field(out, "camera", m.state.camera);
    put_field(out, "mic", m.state.mic);
  }
  void operator()(const ClientMsg::Chat& m) const {
    out += R"({"t":"chat")";
    put_field(out, "text", m.text);
  }
  void operator()(const ClientMsg::Bye&) const { out += R"({"t":"bye")"; }
};

// ---- debug texts ------------------------------------------------------------

// Builds "Name { a: 1, b: 2 }".
class Record {
 public:
  // Opens the record on construction and closes it in the destructor, so a record's scope must end
  // before anything is written after it. Copying is deleted so that a copy cannot close the record
  // a second time.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  ~Record() { out_ += " }"; }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Writes the separator (a space before the first field, a comma after) and the field name, then
  // returns the output so the caller appends the value straight after. Three fields give "M { a:
  // 1, b: 2, c: 3 }" and no fields give "M { }".
  std::string& field(std::string_view name) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void put_quoted(std::string& out, std::string_view s) { text::append_quoted(out, s); }

// Writes None, or Some(...) with the string quoted by append_quoted, e.g. Some("a").
void put_optional(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put_quoted(out, *v);
  out += ')';
}

void put_optional(std::string& out, const std::optional<std::uint16_t>& v) {
  if (v) {
    fmt::format_to(std::back_inserter(out), "Some({})", *v);
  } else {
    out += "None";
  }
}

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void put_media(std::string& out, const MediaState& m) {
  Record r{out, "MediaState"};
  put_bool(r.field("screen"), m.screen);
  put_bool(r.field("camera"), m.camera);
  put_bool(r.field("mic"), m.mic);
}

// put_media's own Record appends into the same string and closes before this one does, giving
// "PeerInfo { ..., media: MediaState { screen: false, camera: false, mic: true } }".
void put_peer(std::string& out, const PeerInfo& p) {
  Record r{out, "PeerInfo"};
  r.field("id") += id::debug_string(p.id);
  put_quoted(r.field("name"), p.name);
  r.field("role") += id::debug_string(p.role);
  put_media(r.field("media"), p.media);
}

struct Debug {
  std::string& out;

  void operator()(const ServerMsg::Welcome& m) const {
    Record r{out, "Welcome"};
    r.field("peer_id") += id::debug_string(m.peer_id);
    r.field("room") += id::debug_string(m.room);
    r.field("role") += id::debug_string(m.role);
    // The peers go into the field as a bracketed list separated by comma and space; an empty list
    // gives [].
    std::string& peers = r.field("peers");
    peers += '[';
    for (std::size_t i = 0; i < m.peers.size(); ++i) {
      if (i != 0) peers += ", ";
      put_peer(peers, m.peers[i]);
    }
    peers += ']';
    r.field("ice") += ice::debug_string(m.ice);
  }
  void operator()(const ServerMsg::PeerJoined& m) const {
    Record r{out, "PeerJoined"};
    put_peer(r.field("peer"), m.peer);
  }
  void operator()(const ServerMsg::PeerLeft& m) const {
    Record r{out, "PeerLeft"};
    r.field("peer_id") += id::debug_string(m.peer_id);
  }
  template <class M>
    requires std::same_as<M, ServerMsg::Offer> || std::same_as<M, ServerMsg::Answer>
  void operator()(const M& m) const {
    Record r{out, std::same_as<M, ServerMsg::Offer> ? "Offer" : "Answer"};
    r.field("from") += id::debug_string(m.from);
    put_quoted(r.field("sdp"), m.sdp);
  }
  void operator()(const ServerMsg::Ice& m) const {
    Record r{out, "Ice"};
    r.field("from") += id::debug_string(m.from);
    put_quoted(r.field("candidate"), m.candidate);
    put_optional(r.field("sdp_mid"), m.sdp_mid);
    put_optional(r.field("sdp_mline_index"), m.sdp_mline_index);
  }
  void operator()(const ServerMsg::Media& m) const {
    Record r{out, "Media"};
    r.field("from") += id::debug_string(m.from);
    put_media(r.field("state"), m.state);
  }
  void operator()(const ServerMsg::Chat& m) const {
    Record r{out, "Chat"};
    r.field("from") += id::debug_string(m.from);
    put_quoted(r.field("name"), m.name);
    put_quoted(r.field("text"), m.text);
  }
  void operator()(const ServerMsg::Error& m) const {
    Record r{out, "Error"};
    put_quoted(r.field("message"), m.message);
  }
};

}  // namespace

// Views the message as its variant so std::visit runs the Writer overload for the held
// alternative, then closes the object that overload opened; e.g. Bye gives {"t":"bye"}.
std::string ClientMsg::to_json() const {
  std::string out;
  std::visit(Writer{out}, static_cast<const client_msg::Variant&>(*this));
  out += '}';
  return out;
}

std::string debug_string(const MediaState& state) {
  std::string out;
  put_media(out, state);
  return out;
}

std::string debug_string(const PeerInfo& peer) {
  std::string out;
  put_peer(out, peer);
  return out;
}

// No closing text is added here, because each Debug overload's Record closes itself when the
// overload returns.
std::string debug_string(const ServerMsg& msg) {
  std::string out;
  std::visit(Debug{out}, static_cast<const server_msg::Variant&>(msg));
  return out;
}

}  // namespace zarvo_core::protocol
