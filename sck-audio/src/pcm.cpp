#include "pcm.hpp"

#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "exit.hpp"

namespace zarvo_sck_audio {

std::int16_t sat(float x) {
  if (!(x < 1.0f)) return 32767;  // NaN too
  const float y = x < -1.0f ? -1.0f : x;
  const float p = y * 32767.0f;
  // Halves away from zero. Truncation and the fraction p - t are exact for
  // |p| <= 32767, unlike p ± 0.5 in single precision, which can round up.
  const int t = static_cast<int>(p);
  const float frac = p - static_cast<float>(t);
  return static_cast<std::int16_t>(t + (frac >= 0.5f) - (frac <= -0.5f));
}

void writeS16(std::uint32_t frames, std::uint32_t channels, const float* samples) {
  if (frames == 0) return;
  const std::size_t values = std::size_t(frames) * 2;
  auto out = std::make_unique_for_overwrite<std::int16_t[]>(values);
  if (channels < 2) {
    for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = sat(samples[i]);
  } else {
    for (std::size_t i = 0, at = 0; i < frames; ++i, at += channels) {
      out[2 * i] = sat(samples[at]);
      out[2 * i + 1] = sat(samples[at + 1]);
    }
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < values; ++i) out[i] = std::int16_t(std::byteswap(std::uint16_t(out[i])));
  }
  auto* p = reinterpret_cast<const char*>(out.get());
  std::size_t left = values * sizeof(std::int16_t);
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output was handed over non-blocking: wait until it takes more.
        pollfd writable{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      // The stream cannot go on. A reader that is gone ends the program by
      // SIGPIPE, as the write itself would have with the signal's default.
      if (errno == EPIPE) endByBrokenPipe();
      die("write", errno);
    }
    p += n;
    left -= std::size_t(n);
  }
}

core_audio::OSStatus ioProc(core_audio::AudioObjectID, const core_audio::AudioTimeStamp*,
                            const core_audio::AudioBufferList* input, const core_audio::AudioTimeStamp*,
                            core_audio::AudioBufferList*, const core_audio::AudioTimeStamp*, void*) {
  if (input == nullptr || input->mNumberBuffers == 0) return 0;
  const core_audio::AudioBuffer& b = input->mBuffers[0];
  if (b.mData == nullptr || b.mDataByteSize == 0) return 0;
  const std::uint32_t channels = b.mNumberChannels != 0 ? b.mNumberChannels : 1;
  const std::uint64_t bytesPerFrame = std::uint64_t(channels) * sizeof(float);
  if (bytesPerFrame > b.mDataByteSize) return 0;
  const auto frames = static_cast<std::uint32_t>(b.mDataByteSize / bytesPerFrame);
  writeS16(frames, channels, static_cast<const float*>(b.mData));
  return 0;
}

}  // namespace zarvo_sck_audio
