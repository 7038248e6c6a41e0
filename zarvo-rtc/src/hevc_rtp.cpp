#include "zarvo_rtc/hevc_rtp.hpp"

#include "fu_packetizer.hpp"

namespace zarvo_rtc::hevc_rtp {
namespace {

// A fragmentation unit: a two-byte payload header of type FU and an FU header
// take the place of the unit's two header bytes; units shorter than their
// header are not sent.
struct Fu {
  static constexpr std::size_t UNIT_HEADER = 2;
  static constexpr std::size_t FU_HEADER = 3;
  // The payload header keeps the unit's forbidden bit, layer id and temporal
  // id; the FU header carries the unit's type.
  static void write_header(std::uint8_t* w, const std::uint8_t* nal, bool first, bool last) {
    w[0] = static_cast<std::uint8_t>((nal[0] & 0x81) | (FU_TYPE << 1));
    w[1] = nal[1];
    w[2] = static_cast<std::uint8_t>(((nal[0] >> 1) & 0x3F) | (first ? 0x80 : 0) | (last ? 0x40 : 0));
  }
};

}  // namespace

rtp::Payloads packetize_hevc(std::span<const std::uint8_t> access_unit, std::size_t mtu) {
  return fu_packetizer::packetize<Fu>(access_unit, mtu);
}

}  // namespace zarvo_rtc::hevc_rtp
