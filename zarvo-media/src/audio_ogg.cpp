/*
 * Turns a byte stream of Ogg pages into whole Opus packets. OggReader::next_page reads one page
 * from its source: the 27-byte header, then the lacing values, then the body in one read. It cuts
 * the body into packets, carrying a packet that is still open at the page's end over to the next
 * page in partial_. OggFeed gathers bytes that arrive in chunks of any size. When a page is cut
 * short, it rewinds the held bytes to where that page began and tries again once more bytes have
 * arrived.
 */
#include "zarvo_media/audio/ogg.hpp"


#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace zarvo_media::audio {

bool SpanSource::read_exact(std::span<std::uint8_t> into) {
  // On a short read the rest is dropped as well, so a later read can't resume partway through the
  // data.
  if (into.size() > rest_.size()) {
    rest_ = {};
    return false;
  }
  // An empty span may carry a null data pointer, and memcpy must not get one even when the size is
  // zero.
  if (!into.empty()) std::memcpy(into.data(), rest_.data(), into.size());
  rest_ = rest_.subspan(into.size());
  return true;
}

namespace {

constexpr std::size_t HEADER_SIZE = 27;
constexpr std::size_t SEGMENT_COUNT_AT = 26;

// Only the first 8 bytes are compared, so the identification and comment packets are kept out of
// the output.
bool is_opus_header(const Packet& p) {
  if (p.size() < 8) return false;
  const std::string_view head(reinterpret_cast<const char*>(p.data()), 8);
  return head == "OpusHead" || head == "OpusTags";
}

}  // namespace

std::expected<std::vector<Packet>, OggEnd> OggReader::next_page() {
  std::array<std::uint8_t, HEADER_SIZE> header;
  if (!src_.read_exact(header)) return std::unexpected(OggEnd::EndOfStream);
  if (std::memcmp(header.data(), "OggS", 4) != 0) return std::unexpected(OggEnd::BadMagic);

  std::array<std::uint8_t, 255> lacing;
  // The count byte at offset 26 is 0..255, so the segments always fit the 255-entry array.
  const std::span<std::uint8_t> segments(lacing.data(), header[SEGMENT_COUNT_AT]);
  if (!src_.read_exact(segments)) return std::unexpected(OggEnd::EndOfStream);

  // The whole body at once; each packet is then copied once, into its own buffer.
  std::size_t total = 0;
  for (std::uint8_t len : segments) total += len;
  body_.resize(total);
  if (!src_.read_exact(body_)) return std::unexpected(OggEnd::EndOfStream);

  std::vector<Packet> done;
  std::size_t start = 0;  // where the current packet's bytes on this page begin
  std::size_t at = 0;
  for (std::uint8_t len : segments) {
    at += len;
    // A lacing value of 255 means the packet goes on. For example, lacing 255, 255, 10 gives one
    // packet of 520 bytes, and a page ending in 255 leaves those bytes in partial_.
    if (len == 255) continue;
    const auto first = body_.begin() + std::ptrdiff_t(start), last = body_.begin() + std::ptrdiff_t(at);
    Packet packet;
    if (partial_.empty()) {
      packet.assign(first, last);
    } else {
      partial_.insert(partial_.end(), first, last);
      packet = std::move(partial_);
      // The moved-from vector is set back to a known empty state, so the next packet's emptiness
      // test holds.
      partial_ = Packet{};
    }
    // Empty packets, which come from a lacing value of 0, are dropped.
    if (!packet.empty() && !is_opus_header(packet)) done.push_back(std::move(packet));
    start = at;
  }
  partial_.insert(partial_.end(), body_.begin() + std::ptrdiff_t(start), body_.end());
  return done;
}

bool OggFeed::Pending::read_exact(std::span<std::uint8_t> into) {
  if (into.size() > bytes.size() - pos) return false;
  if (!into.empty()) std::memcpy(into.data(), bytes.data() + pos, into.size());
  pos += into.size();
  return true;
}

bool OggFeed::feed(std::span<const std::uint8_t> bytes, std::vector<Packet>& out) {
  if (bad_magic_) return false;
  std::vector<std::uint8_t>& held = pending_.bytes;
  // The pages read before go; what stays is at most the start of one.
  held.erase(held.begin(), held.begin() + std::ptrdiff_t(pending_.pos));
  pending_.pos = 0;
  held.insert(held.end(), bytes.begin(), bytes.end());
  for (;;) {
    const std::size_t page_start = pending_.pos;
    auto packets = reader_.next_page();
    if (!packets) {
      // Bad magic is final: every later feed returns false at once.
      if (packets.error() == OggEnd::BadMagic) {
        bad_magic_ = true;
        return false;
      }
      pending_.pos = page_start;  // cut short: read it again once more bytes are here
      return true;
    }
    for (Packet& p : *packets) out.push_back(std::move(p));
  }
}

}  // namespace zarvo_media::audio
