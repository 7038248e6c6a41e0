#include "zarvo_rtc/h264_rtp.hpp"

#include "fu_packetizer.hpp"

namespace zarvo_rtc::h264_rtp {
namespace {

// FU-A: an indicator and a header take the place of the unit's one header byte.
struct FuA {
  static constexpr std::size_t UNIT_HEADER = 1;
  static constexpr std::size_t FU_HEADER = 2;
  // The indicator keeps the unit's forbidden bit and NRI; the header its type.
  static void write_header(std::uint8_t* w, const std::uint8_t* nal, bool first, bool last) {
    w[0] = static_cast<std::uint8_t>((nal[0] & 0xE0) | FU_A_TYPE);
    w[1] = static_cast<std::uint8_t>((nal[0] & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0));
  }
};

}  // namespace

rtp::Payloads packetize_h264(std::span<const std::uint8_t> access_unit, std::size_t mtu) {
  return fu_packetizer::packetize<FuA>(access_unit, mtu);
}

}  // namespace zarvo_rtc::h264_rtp
