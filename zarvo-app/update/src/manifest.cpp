// Manifest::from_json: one pass over the text with the strict JSON reader,
// fields read as they come. Every error carries the position where reading
// stopped.
#include "zarvo/update/manifest.hpp"

#include <array>

#include <fmt/format.h>

#include "zarvo_core/json.hpp"

namespace zarvo::update {
namespace {

namespace json = zarvo_core::json;

// A record's names for the reader's errors and its field names in order.
template <std::size_t N>
struct RecordSpec {
  std::string_view expecting;
  std::string_view seq_expecting;
  std::array<std::string_view, N> fields;
  std::size_t required;  // leading fields that must be there in an object
};

// The reader's names of the two records, as its errors show them.
constexpr RecordSpec<4> MANIFEST{"struct Manifest", "struct Manifest with 4 elements",
                                 {"version", "windows", "macos", "macos_app"}, 1};
constexpr RecordSpec<2> ASSET{"struct Asset", "struct Asset with 2 elements", {"url", "sha256"}, 2};

class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : r_(text, tape_) {}

  std::expected<Manifest, zarvo_core::json::ReadError> read() {
    Manifest m;
    const bool ok = record(MANIFEST, [&](std::size_t f) {
      switch (f) {
        case 0: return text(m.version);
        case 1: return optional_asset(m.windows);
        case 2: return optional_asset(m.macos);
        default: return optional_asset(m.macos_app);
      }
    });
    if (!ok || !r_.finish()) return std::unexpected(r_.take_error());
    return m;
  }

 private:
  // A value that is not what was expected: the reader stops after a scalar
  // and before the bracket of a list or a map.
  bool invalid_type(std::string_view expected) {
    const int c = r_.peek_ws();
    if (c < 0) return r_.fail_next("EOF while parsing a value");
    if (c == '[' || c == '{') {
      return r_.fail_here(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected));
    }
    if (!r_.value()) return false;
    return r_.fail_here(fmt::format("invalid type: {}, expected {}", json::describe(tape_.back()), expected));
  }

  bool text(std::string& out) {
    const int c = r_.peek_ws();
    if (c != '"') return invalid_type("a string");
    r_.eat();
    std::string_view s;
    if (!r_.string(s)) return false;
    out.assign(s);
    return true;
  }

  bool optional_asset(std::optional<Asset>& out) {
    const int c = r_.peek_ws();
    if (c == 'n') {
      if (!r_.value()) return false;  // reads `null` or reports the bad identifier
      tape_.clear();
      out.reset();
      return true;
    }
    Asset a;
    if (!record(ASSET, [&](std::size_t f) { return text(f == 0 ? a.url : a.sha256); })) return false;
    out = std::move(a);
    return true;
  }

  // A record from an object (fields by name, unknown keys skipped with their
  // values) or an array (all fields by position). `field(f)` reads field f's
  // value at the reader's position.
  template <std::size_t N, class Field>
  bool record(const RecordSpec<N>& spec, Field&& field) {
    const int c = r_.peek_ws();
    if (c == '{') {
      std::array<bool, N> seen{};
      const bool ok = r_.object([&](std::string_view key) {
        for (std::size_t f = 0; f < N; ++f) {
          if (spec.fields[f] != key) continue;
          if (seen[f]) {
            // Reading stops past the white space after the key (and past a
            // closing brace there).
            if (r_.peek_ws() == '}') r_.eat();
            return r_.fail_here(fmt::format("duplicate field `{}`", key));
          }
          seen[f] = true;
          return r_.colon() && field(f);
        }
        const bool skipped = r_.colon() && r_.value();
        tape_.clear();
        return skipped;
      });
      if (!ok) return false;
      for (std::size_t f = 0; f < spec.required; ++f) {
        if (!seen[f]) return r_.fail_here(fmt::format("missing field `{}`", spec.fields[f]));
      }
      return true;
    }
    if (c == '[') {
      std::size_t f = 0;
      bool too_many = false;
      const bool ok = r_.array([&] {
        if (f == N) {
          too_many = true;
          return r_.fail_next("trailing characters");
        }
        return field(f++);
      });
      if (!ok) return false;
      if (f < N) return r_.fail_here(fmt::format("invalid length {}, expected {}", f, spec.seq_expecting));
      return !too_many;
    }
    return invalid_type(spec.expecting);
  }

  std::vector<json::Node> tape_;
  json::Reader r_;
};

}  // namespace

std::expected<Manifest, zarvo_core::json::ReadError> Manifest::from_json(std::string_view text) {
  return ManifestReader{text}.read();
}

const Asset* Manifest::macos_asset() const {
  if (macos_app) return &*macos_app;
  if (macos) return &*macos;
  return nullptr;
}

}  // namespace zarvo::update
