#pragma once
// Cutting ffmpeg's Ogg/Opus output into Opus packets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace zarvo_media::audio {

// Where the reader takes its bytes from, exactly as many as it asks for.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills all of `into`; false at the end of the stream or on a read error.
  virtual bool read_exact(std::span<std::uint8_t> into) = 0;
};

// Bytes in memory; the end of the span is the end of the stream.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  bool read_exact(std::span<std::uint8_t> into) override;

 private:
  std::span<const std::uint8_t> rest_;
};

using Packet = std::vector<std::uint8_t>;

// Why a stream of pages ended: it ended (or could not be read) before a
// whole page, or a page did not begin with "OggS".
enum class OggEnd { EndOfStream, BadMagic };

// Reads an Ogg stream page by page and returns the Opus packets each page
// completes. Only the capture pattern and the segment table of a page are
// read; a packet continues across pages while its lacing values are 255.
// Empty packets and the identification and comment headers ("OpusHead",
// "OpusTags") are left out.
class OggReader {
 public:
  explicit OggReader(ByteSource& src) : src_(src) {}

  // The packets completed by the next page, in order (possibly none). A page
  // cut short delivers nothing of itself and leaves the reader as it was.
  std::expected<std::vector<Packet>, OggEnd> next_page();

 private:
  ByteSource& src_;
  Packet partial_;                 // a packet continued on the next page
  std::vector<std::uint8_t> body_;  // the current page's segments
};

// The same reading for a stream that arrives in pieces of any size (what
// each read of a pipe gave): the bytes of a page are held until it is whole.
class OggFeed {
 public:
  OggFeed() : reader_(pending_) {}
  OggFeed(const OggFeed&) = delete;
  OggFeed& operator=(const OggFeed&) = delete;

  // Appends the packets of the pages that `bytes` complete to `out`, in
  // order. False once a page did not begin with "OggS": the stream ends
  // there, after the packets of the pages before it.
  bool feed(std::span<const std::uint8_t> bytes, std::vector<Packet>& out);

 private:
  // The bytes fed and not yet read; a read of more than is there takes
  // nothing and fails.
  class Pending final : public ByteSource {
   public:
    bool read_exact(std::span<std::uint8_t> into) override;
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
  };

  Pending pending_;
  OggReader reader_;
  bool bad_magic_ = false;
};

}  // namespace zarvo_media::audio
