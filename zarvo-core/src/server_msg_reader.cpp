// ServerMsg::from_json. Reading runs in two stages: the first reads the whole
// text onto a tape, finds the tag (the "t" key of an object, or the first
// element of an array) and keeps every other key or element; the second
// reads the tagged variant's fields from what was kept. Errors of the first
// stage carry a position in the text, errors of the second do not.
#include <array>
#include <optional>

#include <fmt/format.h>

#include "zarvo_core/json.hpp"
#include "zarvo_core/protocol.hpp"

namespace zarvo_core::protocol {
namespace {

using json::Kind;
using json::Node;

// The enumerators' order must match TAGS, since read_tag turns a TAGS index straight into a Tag.
enum class Tag { Welcome, PeerJoined, PeerLeft, Offer, Answer, Ice, Media, Chat, Error };

constexpr std::array<std::string_view, 9> TAGS = {"welcome", "peer_joined", "peer_left", "offer", "answer",
                                                  "ice",     "media",       "chat",      "error"};

constexpr std::string_view TAG_EXPECTED =
    "one of `welcome`, `peer_joined`, `peer_left`, `offer`, `answer`, `ice`, `media`, `chat`, `error`";

// ---- stage one --------------------------------------------------------------

// Reads the tag's value; leaves nothing on the tape.
bool read_tag(json::Reader& r, Tag& tag) {
  // Arrays and objects are rejected before anything is read. The value read on the non-string
  // branch is therefore a scalar and occupies exactly the tape's last node.
  const int c = r.peek_ws();
  if (c < 0) return r.fail_next("EOF while parsing a value");
  if (c == '[' || c == '{') {
    return r.fail_here(fmt::format("invalid type: {}, expected variant identifier", c == '[' ? "sequence" : "map"));
  }
  if (c != '"') {
    // A non-string scalar is read only so the error can describe it; popping it afterwards keeps
    // the tag off the tape.
    if (!r.value()) return false;
    const std::string found = json::describe(r.tape().back());
    r.tape().pop_back();
    return r.fail_here(fmt::format("invalid type: {}, expected variant identifier", found));
  }
  r.eat();
  std::string_view name;
  if (!r.string(name)) return false;
  // Matching is exact and case-sensitive, and the index found is the Tag, e.g. "offer" at index 3
  // gives Tag::Offer.
  for (std::size_t i = 0; i < TAGS.size(); ++i) {
    if (TAGS[i] == name) {
      tag = static_cast<Tag>(i);
      return true;
    }
  }
  return r.fail_here(fmt::format("unknown variant `{}`, expected {}", name, TAG_EXPECTED));
}

// The whole text: the tag, and the kept keys or elements as the tape's root
// (an object or an array at index 0).
bool read_text(json::Reader& r, Tag& tag) {
  auto& tape = r.tape();
  const int c = r.peek_ws();
  bool have_tag = false;
  // The root node is pushed before any member so that it sits at index 0, where stage two reads
  // the message. Its count is known only after the whole object is read.
  if (c == '{') {
    tape.emplace_back();
    tape[0].kind = Kind::Object;
    std::size_t kept = 0;
    const bool ok = r.object([&](std::string_view key) {
      // Every key other than "t" is pushed as a string node followed by its value, so the kept
      // members lie on the tape as key, value pairs in text order.
      if (key != "t") {
        r.push_string(key);
        ++kept;
        return r.colon() && r.value();
      }
      if (have_tag) {
        // Reading stops after the key; the position is past any white space
        // that follows it (and past a closing brace there).
        if (r.peek_ws() == '}') r.eat();
        return r.fail_here("duplicate field `t`");
      }
      // The tag member adds nothing to the tape and is not counted, so the root's count covers
      // only the kept members.
      have_tag = true;
      return r.colon() && read_tag(r, tag);
    });
    if (!ok) return false;
    tape[0].count = kept;
  } else if (c == '[') {
    tape.emplace_back();
    tape[0].kind = Kind::Array;
    std::size_t kept = 0;
    const bool ok = r.array([&] {
      // In the array form the first element is the tag and every later element is kept by
      // position; e.g. ["peer_left","p1"] leaves a root array with count 1.
      if (!have_tag) {
        have_tag = true;
        return read_tag(r, tag);
      }
      ++kept;
      return r.value();
    });
    if (!ok) return false;
    tape[0].count = kept;
  } else {
    // A top-level scalar is read only to name it in the error; a text starting with { or [ never
    // reaches this branch.
    if (!r.value()) return false;
    return r.fail_here(
        fmt::format("invalid type: {}, expected internally tagged enum ServerMsg", json::describe(tape.back())));
  }
  // end is set after reading so it lies one past the root's last descendant, which stage two uses
  // as its loop bound. A missing tag is reported only after the whole text has been read.
  tape[0].end = tape.size();
  if (!have_tag) return r.fail_here("missing field `t`");
  return r.finish();
}

// ---- stage two --------------------------------------------------------------

// A record's names for the reader's errors, its field names in order, and how
// many leading fields are required (the rest are optional and trailing).
template <std::size_t N>
struct RecordSpec {
  // expecting is used in "invalid type" errors when the node is neither an object nor an array;
  // seq_expecting is used when an array is too short.
  std::string_view expecting;
  std::string_view seq_expecting;
  std::array<std::string_view, N> fields;
  // Fields at index required and beyond may be absent, and absent ones keep the value the target
  // struct was built with.
  std::size_t required = N;
};

constexpr RecordSpec<5> WELCOME{"struct variant ServerMsg::Welcome", "struct variant ServerMsg::Welcome with 5 elements",
                                {"peer_id", "room", "role", "peers", "ice"}};
constexpr RecordSpec<1> PEER_JOINED{"struct variant ServerMsg::PeerJoined",
                                    "struct variant ServerMsg::PeerJoined with 1 element", {"peer"}};
constexpr RecordSpec<1> PEER_LEFT{"struct variant ServerMsg::PeerLeft",
                                  "struct variant ServerMsg::PeerLeft with 1 element", {"peer_id"}};
constexpr RecordSpec<2> OFFER{"struct variant ServerMsg::Offer", "struct variant ServerMsg::Offer with 2 elements",
                              {"from", "sdp"}};
constexpr RecordSpec<2> ANSWER{"struct variant ServerMsg::Answer", "struct variant ServerMsg::Answer with 2 elements",
                               {"from", "sdp"}};
// Only from and candidate are required; sdp_mid and sdp_mline_index may be absent or null.
constexpr RecordSpec<4> ICE{"struct variant ServerMsg::Ice", "struct variant ServerMsg::Ice with 4 elements",
                            {"from", "candidate", "sdp_mid", "sdp_mline_index"}, 2};
constexpr RecordSpec<3> CHAT{"struct variant ServerMsg::Chat", "struct variant ServerMsg::Chat with 3 elements",
                             {"from", "name", "text"}};
constexpr RecordSpec<1> ERROR{"struct variant ServerMsg::Error", "struct variant ServerMsg::Error with 1 element",
                              {"message"}};
// Only id, name and role are required, so a peer may omit media.
constexpr RecordSpec<4> PEER_INFO{"struct PeerInfo", "struct PeerInfo with 4 elements", {"id", "name", "role", "media"},
                                  3};
constexpr RecordSpec<3> MEDIA_STATE{"struct MediaState", "struct MediaState with 3 elements",
                                    {"screen", "camera", "mic"}};
constexpr RecordSpec<1> ICE_SERVERS{"struct IceServers", "struct IceServers with 1 element", {"ice_servers"}};
// Only urls is required.
constexpr RecordSpec<3> ICE_SERVER{"struct IceServer", "struct IceServer with 3 elements",
                                   {"urls", "username", "credential"}, 1};

// Reads typed values from tape nodes by index. Each reader checks the node's kind and writes into
// an output reference; on failure it stores the message in error_ and returns false, so callers
// just pass false up to from_json. The tape is held by reference and must outlive this object.
class Fields {
 public:
  explicit Fields(const std::vector<Node>& tape) : t_(tape) {}

  // Moves the message out, leaving error_ valid but unspecified, so it is meant to be called once
  // after a failure.
  std::string take_error() { return std::move(error_); }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool invalid_type(std::size_t n, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", json::describe(t_[n]), expected));
  }

  // A record from an object (fields by name; unknown keys ignored) or an
  // array (fields by position). `set(field, node)` reads one field's value.
  // In an object, a member whose key is `skip` is left out.
  template <std::size_t N, class Set>
  bool record(std::size_t n, const RecordSpec<N>& spec, Set&& set, std::optional<std::string_view> skip = {}) {
    const Node& node = t_[n];
    if (node.kind == Kind::Object) {
      std::array<bool, N> seen{};
      // In an object, keys and values alternate: the key sits at k, its value at k + 1, and the
      // value's end is the index of the next key.
      for (std::size_t k = n + 1; k < node.end; k = t_[k + 1].end) {
        const std::string_view key = t_[k].str();
        // Fields are set in the order their keys appear in the text. Keys that spec does not name
        // are passed over without checking their values, and only a repeated known key is an
        // error.
        if (skip && key == *skip) continue;
        for (std::size_t f = 0; f < N; ++f) {
          if (spec.fields[f] != key) continue;
          if (seen[f]) return fail(fmt::format("duplicate field `{}`", key));
          seen[f] = true;
          if (!set(f, k + 1)) return false;
          break;
        }
      }
      // Only the leading required fields are checked here; e.g. an Ice object without candidate
      // fails with "missing field `candidate`" even when the optional fields are present.
      for (std::size_t f = 0; f < spec.required; ++f) {
        if (!seen[f]) return fail(fmt::format("missing field `{}`", spec.fields[f]));
      }
      return true;
    }
    if (node.kind == Kind::Array) {
      // Elements map to fields by position. For example, Offer as ["offer","p1"] keeps one
      // element, so f reaches count 1 below required 2, and the error is "invalid length 1,
      // expected struct variant ServerMsg::Offer with 2 elements".
      std::size_t e = n + 1;
      for (std::size_t f = 0; f < N; ++f) {
        if (f == node.count) {
          if (f < spec.required) return fail(fmt::format("invalid length {}, expected {}", f, spec.seq_expecting));
          break;
        }
        if (!set(f, e)) return false;
        e = t_[e].end;
      }
      // Extra elements are reported only after the first N have been read successfully; e.g. five
      // kept elements for Chat give "invalid length 5, expected 3 elements in sequence".
      if (node.count > N) {
        return fail(fmt::format("invalid length {}, expected {} element{} in sequence", node.count, N,
                                N == 1 ? "" : "s"));
      }
      return true;
    }
    return invalid_type(n, spec.expecting);
  }

  bool text(std::size_t n, std::string& out) {
    if (t_[n].kind != Kind::String) return invalid_type(n, "a string");
    out.assign(t_[n].str());
    return true;
  }

  bool peer_id(std::size_t n, id::PeerId& out) {
    if (t_[n].kind != Kind::String) return invalid_type(n, "a string");
    out = id::PeerId{std::string{t_[n].str()}};
    return true;
  }

  bool optional_text(std::size_t n, std::optional<std::string>& out) {
    if (t_[n].kind == Kind::Null) {
      out.reset();
      return true;
    }
    return text(n, out.emplace());
  }

  bool flag(std::size_t n, bool& out) {
    if (t_[n].kind != Kind::Bool) return invalid_type(n, "a boolean");
    out = t_[n].boolean;
    return true;
  }

  bool optional_u16(std::size_t n, std::optional<std::uint16_t>& out) {
    const Node& node = t_[n];
    switch (node.kind) {
      case Kind::Null: out.reset(); return true;
      case Kind::U64:
        // A value above 0xFFFF is rejected with its number, e.g. 70000 gives "invalid value:
        // integer `70000`, expected u16". Any I64 node is rejected with the same wording.
        if (node.u > 0xFFFF) return fail(fmt::format("invalid value: integer `{}`, expected u16", node.u));
        out = static_cast<std::uint16_t>(node.u);
        return true;
      case Kind::I64: return fail(fmt::format("invalid value: integer `{}`, expected u16", node.i));
      default: return invalid_type(n, "u16");
    }
  }

  // Accepts a role as the plain string "host" or "guest", or as a one-key map whose key is the
  // name and whose value is null or an empty object; e.g. {"guest":null} gives Guest.
  bool role(std::size_t n, id::Role& out) {
    const Node& node = t_[n];
    std::size_t name = n;
    if (node.kind == Kind::Object) {
      if (node.count != 1) return fail("invalid value: map, expected map with a single key");
      // In a one-key map the key sits at n + 1 and its value at n + 2.
      name = n + 1;
    } else if (node.kind != Kind::String) {
      return invalid_type(n, "string or map");
    }
    const std::string_view s = t_[name].str();
    if (s == "host") {
      out = id::Role::Host;
    } else if (s == "guest") {
      out = id::Role::Guest;
    } else {
      return fail(fmt::format("unknown variant `{}`, expected `host` or `guest`", s));
    }
    // The map's value is checked only after the name is known, so an unknown name is reported
    // before a value that is not unit.
    if (node.kind == Kind::Object) {
      const Node& unit = t_[n + 2];
      const bool is_unit = unit.kind == Kind::Null || (unit.kind == Kind::Object && unit.count == 0);
      if (!is_unit) return invalid_type(n + 2, "unit");
    }
    return true;
  }

  bool room(std::size_t n, id::RoomCode& out) {
    if (t_[n].kind != Kind::String) return invalid_type(n, "a string");
    auto code = id::RoomCode::parse(t_[n].str());
    // The parse result carries no detail, so every rejected code gives the same message.
    if (!code) return fail("invalid room code");
    out = *code;
    return true;
  }

  template <class T, class ReadOne>
  bool list(std::size_t n, std::vector<T>& out, ReadOne&& read_one) {
    const Node& node = t_[n];
    if (node.kind != Kind::Array) return invalid_type(n, "a sequence");
    // Any earlier content of out is dropped. Each element is appended first and then read in
    // place, so a failure leaves the elements read so far in the list, the last one partly filled.
    out.clear();
    out.reserve(node.count);
    for (std::size_t e = n + 1; e < node.end; e = t_[e].end) {
      if (!read_one(e, out.emplace_back())) return false;
    }
    return true;
  }

  bool media_state(std::size_t n, MediaState& out, std::optional<std::string_view> skip = {}) {
    // f selects screen, camera and mic in MEDIA_STATE's order; skip is passed through for the flat
    // Media form.
    return record(
        n, MEDIA_STATE,
        [&](std::size_t f, std::size_t v) { return flag(v, f == 0 ? out.screen : f == 1 ? out.camera : out.mic); },
        skip);
  }

  bool peer_info(std::size_t n, PeerInfo& out) {
    return record(n, PEER_INFO, [&](std::size_t f, std::size_t v) {
      switch (f) {
        case 0: return peer_id(v, out.id);
        case 1: return text(v, out.name);
        case 2: return role(v, out.role);
        default: return media_state(v, out.media);
      }
    });
  }

  bool ice_server(std::size_t n, ice::IceServer& out) {
    return record(n, ICE_SERVER, [&](std::size_t f, std::size_t v) {
      switch (f) {
        case 0: return list(v, out.urls, [&](std::size_t e, std::string& s) { return text(e, s); });
        case 1: return optional_text(v, out.username);
        default: return optional_text(v, out.credential);
      }
    });
  }

  bool ice_servers(std::size_t n, ice::IceServers& out) {
    return record(n, ICE_SERVERS, [&](std::size_t, std::size_t v) {
      return list(v, out.ice_servers, [&](std::size_t e, ice::IceServer& s) { return ice_server(e, s); });
    });
  }

  // The variant named by the tag, from the tape's root.
  bool message(Tag tag, std::optional<ServerMsg>& out) {
    // Each case builds its variant locally and emplaces it into out only after every field read
    // succeeds, so out stays empty on failure.
    switch (tag) {
      case Tag::Welcome: {
        ServerMsg::Welcome m;
        if (!record(0, WELCOME, [&](std::size_t f, std::size_t v) {
              switch (f) {
                case 0: return peer_id(v, m.peer_id);
                case 1: return room(v, m.room);
                case 2: return role(v, m.role);
                case 3: return list(v, m.peers, [&](std::size_t e, PeerInfo& p) { return peer_info(e, p); });
                default: return ice_servers(v, m.ice);
              }
            }))
          return false;
        out.emplace(std::move(m));
        return true;
      }
      case Tag::PeerJoined: {
        ServerMsg::PeerJoined m;
        if (!record(0, PEER_JOINED, [&](std::size_t, std::size_t v) { return peer_info(v, m.peer); })) return false;
        out.emplace(std::move(m));
        return true;
      }
      case Tag::PeerLeft: {
        ServerMsg::PeerLeft m;
        if (!record(0, PEER_LEFT, [&](std::size_t, std::size_t v) { return peer_id(v, m.peer_id); })) return false;
        out.emplace(std::move(m));
        return true;
      }
      case Tag::Offer: return from_and_sdp<ServerMsg::Offer>(OFFER, out);
      case Tag::Answer: return from_and_sdp<ServerMsg::Answer>(ANSWER, out);
      case Tag::Ice: {
        ServerMsg::Ice m;
        if (!record(0, ICE, [&](std::size_t f, std::size_t v) {
              switch (f) {
                case 0: return peer_id(v, m.from);
                case 1: return text(v, m.candidate);
                case 2: return optional_text(v, m.sdp_mid);
                default: return optional_u16(v, m.sdp_mline_index);
              }
            }))
          return false;
        out.emplace(std::move(m));
        return true;
      }
      case Tag::Media: return media(out);
      case Tag::Chat: {
        ServerMsg::Chat m;
        if (!record(0, CHAT, [&](std::size_t f, std::size_t v) {
              // Field 0 is the sender id; fields 1 and 2 are both plain strings, name and then
              // text.
              return f == 0 ? peer_id(v, m.from) : text(v, f == 1 ? m.name : m.text);
            }))
          return false;
        out.emplace(std::move(m));
        return true;
      }
      case Tag::Error: {
        ServerMsg::Error m;
        if (!record(0, ERROR, [&](std::size_t, std::size_t v) { return text(v, m.message); })) return false;
        out.emplace(std::move(m));
        return true;
      }
    }
    // Reached only for a Tag value outside the enumerators.
    return fail("unreachable variant");
  }

 private:
  // Offer and Answer share the layout from, sdp, so one body reads either, with spec supplying the
  // names used in errors.
  template <class M, std::size_t N>
  bool from_and_sdp(const RecordSpec<N>& spec, std::optional<ServerMsg>& out) {
    M m;
    if (!record(0, spec, [&](std::size_t f, std::size_t v) { return f == 0 ? peer_id(v, m.from) : text(v, m.sdp); })) {
      return false;
    }
    out.emplace(std::move(m));
    return true;
  }

  // Media stands flat: "from" and the three flags beside the tag. It has no
  // sequence form.
  bool media(std::optional<ServerMsg>& out) {
    const Node& root = t_[0];
    // A root array fails here as an invalid type, expecting "struct variant ServerMsg::Media".
    if (root.kind != Kind::Object) return invalid_type(0, "struct variant ServerMsg::Media");
    ServerMsg::Media m;
    bool have_from = false;
    // Walks key, value pairs the same way record does. from is read separately because MediaState
    // has no such field.
    for (std::size_t k = 1; k < root.end; k = t_[k + 1].end) {
      if (t_[k].str() != "from") continue;
      if (have_from) return fail("duplicate field `from`");
      have_from = true;
      if (!peer_id(k + 1, m.from)) return false;
    }
    if (!have_from) return fail("missing field `from`");
    // The same root object is then read as a MediaState, so all three flags are required beside
    // from and other keys are ignored; e.g.
    // {"t":"media","from":"p1","screen":true,"camera":false,"mic":true}.
    if (!media_state(0, m.state, "from")) return false;
    out.emplace(std::move(m));
    return true;
  }

  const std::vector<Node>& t_;
  std::string error_;
};

}  // namespace

std::expected<ServerMsg, json::ReadError> ServerMsg::from_json(std::string_view text) {
  std::vector<Node> tape;
  // The reserve is only a starting capacity; the tape grows as the text needs.
  tape.reserve(32);
  json::Reader reader{text, tape};
  Tag tag{};
  if (!read_text(reader, tag)) return std::unexpected(reader.take_error());
  // Fields borrows the local tape, which stays alive until this function returns.
  Fields fields{tape};
  std::optional<ServerMsg> msg;
  if (!fields.message(tag, msg)) return std::unexpected(json::ReadError{fields.take_error(), std::nullopt});
  // msg is engaged whenever message returned true, since every successful case emplaces it.
  return std::move(*msg);
}

}  // namespace zarvo_core::protocol
