#pragma once
// What the media layer offers for video: codecs, encoder families, capture
// sources and the probe that finds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zarvo_media::probe {

// A video codec, in order of the enumeration: H264, Hevc, Av1.
class VideoCodec {
 public:
  enum Value : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

  constexpr VideoCodec(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // "h264"/"avc", "hevc"/"h265", "av1", after trimming white space and
  // lower-casing ASCII; anything else gives none.
  static std::optional<VideoCodec> from_name(std::string_view name);

  static constexpr Value all[] = {H264, Hevc, Av1};

 private:
  Value v_;
};

// "H.264", "HEVC", "AV1".
std::string_view to_string(VideoCodec c);
// "H264", "Hevc", "Av1".
std::string_view debug_string(VideoCodec c);
// "[Hevc, H264]".
std::string debug_string(const std::vector<VideoCodec>& codecs);

}  // namespace zarvo_media::probe

template <>
struct fmt::formatter<zarvo_media::probe::VideoCodec> : fmt::formatter<std::string_view> {
  auto format(zarvo_media::probe::VideoCodec c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zarvo_media::probe::to_string(c), ctx);
  }
};
