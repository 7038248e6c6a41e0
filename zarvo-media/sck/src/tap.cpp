#include "tap.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zarvo_sck {

namespace sc = zarvo_platform::screen_capture::screen_capture_kit;
namespace cv = zarvo_platform::screen_capture::core_video;
namespace cm = zarvo_platform::screen_capture::core_media;
namespace ns = zarvo_platform::screen_capture::foundation;

namespace {

// Source index of each output index: min(i * src / out, src - 1), stepped
// without a division per element.
void nearest_indices(std::int64_t out, std::int64_t src, std::vector<std::uint32_t>& to) {
  to.resize(static_cast<std::size_t>(out));
  const std::int64_t whole = src / out;
  const std::int64_t part = src % out;
  std::int64_t q = 0;
  std::int64_t r = 0;
  for (std::int64_t i = 0; i < out; ++i) {
    to[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(std::min(q, src - 1));
    q += whole;
    r += part;
    if (r >= out) {
      r -= out;
      ++q;
    }
  }
}

// out[i] = in[2 i] for i < n.
void even_bytes(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    a = _mm_and_si128(a, low);
    b = _mm_and_si128(b, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; ++i) out[i] = in[2 * i];
}

// Byte pairs: out pair i = in pair 2 i for i < n.
void even_pairs(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
    // Sign-extend the low pair of every 32-bit lane, so that the signed
    // saturating pack gives back its exact bits.
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = in[4 * i];
    out[2 * i + 1] = in[4 * i + 1];
  }
}

// Any other nearest-neighbour row: which source byte each output byte takes.
// Where 16 output bytes come from a window of at most 32 source bytes (any
// ratio up to about 2:1), one block is two loads and two byte shuffles.
struct RowPlan {
  static constexpr std::uint32_t SCALAR = 0xffffffffu;
  std::int64_t count = -1;
  std::int64_t src_count = -1;
  bool pairs = false;
  std::vector<std::uint32_t> index;  // per output byte
  std::vector<std::uint32_t> window;  // per 16-byte block: first source byte, or SCALAR
  std::vector<std::array<std::uint8_t, 16>> lo, hi;  // per block: shuffles of the window's halves

  void build(const std::vector<std::uint32_t>& elements, std::int64_t src_elements, bool as_pairs) {
    const std::size_t width = as_pairs ? 2 : 1;
    const std::size_t src_bytes = static_cast<std::size_t>(src_elements) * width;
    index.resize(elements.size() * width);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      for (std::size_t k = 0; k < width; ++k) index[i * width + k] = elements[i] * static_cast<std::uint32_t>(width) + static_cast<std::uint32_t>(k);
    }
    const std::size_t blocks = index.size() / 16;
    window.assign(blocks, SCALAR);
    lo.assign(blocks, {});
    hi.assign(blocks, {});
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint32_t first = index[16 * b];
      if (index[16 * b + 15] - first >= 32 || first + 32 > src_bytes) continue;
      window[b] = first;
      for (std::size_t k = 0; k < 16; ++k) {
        const std::uint32_t d = index[16 * b + k] - first;
        lo[b][k] = d < 16 ? static_cast<std::uint8_t>(d) : 0x80;
        hi[b][k] = d >= 16 ? static_cast<std::uint8_t>(d - 16) : 0x80;
      }
    }
  }
};

void gather_scalar(std::uint8_t* out, const std::uint8_t* in, const std::uint32_t* index, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    out[i] = in[index[i]];
    out[i + 1] = in[index[i + 1]];
    out[i + 2] = in[index[i + 2]];
    out[i + 3] = in[index[i + 3]];
  }
  for (; i < n; ++i) out[i] = in[index[i]];
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void gather_shuffled(std::uint8_t* out, const std::uint8_t* in, const RowPlan& plan) {
  const std::size_t blocks = plan.window.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint32_t w = plan.window[b];
    if (w == RowPlan::SCALAR) {
      gather_scalar(out + 16 * b, in, plan.index.data() + 16 * b, 16);
      continue;
    }
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + 16));
    const __m128i ma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.lo[b].data()));
    const __m128i mc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.hi[b].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b),
                     _mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(c, mc)));
  }
  const std::size_t done = 16 * blocks;
  gather_scalar(out + done, in, plan.index.data() + done, plan.index.size() - done);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

void gather(std::uint8_t* out, const std::uint8_t* in, const RowPlan& plan) {
#if defined(__x86_64__) || defined(__i386__)
  if (has_ssse3()) {
    gather_shuffled(out, in, plan);
    return;
  }
#endif
  gather_scalar(out, in, plan.index.data(), plan.index.size());
}

// One plane: `rows` output rows of `count` elements (bytes, or byte pairs
// when `pairs`), row r read from source row row_index[r]; src_count is the
// source's elements per row and col_index the source element of each output
// element.
void resample_plane(std::uint8_t* out, std::size_t out_stride, std::int64_t rows, const std::uint8_t* src,
                    std::size_t src_stride, const std::vector<std::uint32_t>& row_index, std::int64_t count,
                    std::int64_t src_count, const std::vector<std::uint32_t>& col_index, bool pairs, RowPlan& plan) {
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t bytes = pairs ? 2 * n : n;
  const bool copy = src_count == count;
  const bool halve = !copy && src_count / 2 == count;  // x * (2n or 2n + 1) / n == 2x for x < n
  if (!copy && !halve && (plan.count != count || plan.src_count != src_count || plan.pairs != pairs)) {
    plan.build(col_index, src_count, pairs);
    plan.count = count;
    plan.src_count = src_count;
    plan.pairs = pairs;
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    std::uint8_t* o = out + static_cast<std::size_t>(r) * out_stride;
    const std::uint32_t sr = row_index[static_cast<std::size_t>(r)];
    if (r > 0 && sr == row_index[static_cast<std::size_t>(r - 1)]) {
      std::memcpy(o, o - out_stride, bytes);  // the same source row again
      continue;
    }
    const std::uint8_t* s = src + static_cast<std::size_t>(sr) * src_stride;
    if (copy) {
      std::memcpy(o, s, bytes);
    } else if (halve) {
      pairs ? even_pairs(o, s, n) : even_bytes(o, s, n);
    } else {
      gather(o, s, plan);
    }
  }
}

}  // namespace

void say(const std::string& text) {
  const std::string line = "sck-video: " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Tap::Scratch {
  std::unique_ptr<std::uint8_t[]> frame;  // luma then chroma
  std::size_t frame_size = 0;
  std::vector<std::uint32_t> rows, cols;
  RowPlan luma_plan, chroma_plan;
};

Tap::Tap(std::int64_t width, std::int64_t height, std::int32_t fd)
    : width_(width), height_(height), out_(fd, /*close_on_dealloc=*/false), scratch_(std::make_unique<Scratch>()) {}

Tap::~Tap() {
  if (owns_fd_) out_.close_file();
}

void Tap::adopt_descriptor() { owns_fd_ = true; }

void Tap::stream_did_output_sample_buffer(sc::Stream&, const cm::SampleBuffer& sample, sc::StreamOutputType type) {
  if (type != sc::StreamOutputType::Screen) return;
  if (const auto& image = sample.image_buffer()) write_nv12(*image);
}

void Tap::stream_did_stop_with_error(sc::Stream&, const ns::Error& error) { say(error.localized_description); }

void Tap::write_nv12(cv::PixelBuffer& buffer) {
  if (buffer.lock_base_address(cv::LockFlags::ReadOnly) != cv::Return::Success) return;
  struct Unlock {
    cv::PixelBuffer& b;
    ~Unlock() { b.unlock_base_address(cv::LockFlags::ReadOnly); }
  } unlock{buffer};

  const auto sw = static_cast<std::int64_t>(buffer.width());
  const auto sh = static_cast<std::int64_t>(buffer.height());
  const cv::OSType format = buffer.pixel_format_type();
  if (sw < 1 || sh < 1 ||
      (format != cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_VIDEO_RANGE &&
       format != cv::PIXEL_FORMAT_420YPCBCR8_BIPLANAR_FULL_RANGE)) {
    return;
  }
  const std::int64_t W = width_ & ~std::int64_t{1};
  const std::int64_t H = height_ & ~std::int64_t{1};
  if (W <= 0 || H <= 0) return;  // an empty frame: nothing to write

  const auto* luma_src = static_cast<const std::uint8_t*>(buffer.base_address_of_plane(0));
  const auto* chroma_src = static_cast<const std::uint8_t*>(buffer.base_address_of_plane(1));
  const auto ys = static_cast<std::int64_t>(buffer.bytes_per_row_of_plane(0));
  const auto cs = static_cast<std::int64_t>(buffer.bytes_per_row_of_plane(1));
  const std::int64_t swc = sw / 2;
  const std::int64_t shc = sh / 2;
  // Planes that are missing or smaller than the buffer's size claims would be
  // read out of bounds: skip the frame.
  if (luma_src == nullptr || chroma_src == nullptr || ys < sw || cs < 2 * std::max<std::int64_t>(swc, 1) ||
      static_cast<std::int64_t>(buffer.height_of_plane(0)) < sh ||
      static_cast<std::int64_t>(buffer.height_of_plane(1)) < std::max<std::int64_t>(shc, 1)) {
    return;
  }

  const auto luma_size = static_cast<std::size_t>(W * H);
  const std::size_t size = luma_size + luma_size / 2;
  Scratch& k = *scratch_;
  if (k.frame_size != size) {
    k.frame.reset(new (std::nothrow) std::uint8_t[size]);
    k.frame_size = k.frame ? size : 0;
    if (!k.frame) return;
  }
  std::uint8_t* luma = k.frame.get();
  std::uint8_t* chroma = luma + luma_size;

  nearest_indices(H, sh, k.rows);
  nearest_indices(W, sw, k.cols);
  resample_plane(luma, static_cast<std::size_t>(W), H, luma_src, static_cast<std::size_t>(ys), k.rows, W, sw, k.cols,
                 false, k.luma_plan);

  // Chroma: H / 2 rows of W / 2 pairs, read from the source's sw / 2 pairs by
  // sh / 2 rows (an odd last source column or row is never read); a source
  // with no whole pair or row reads its first one.
  const std::int64_t ch = H / 2;
  const std::int64_t cw = W / 2;
  const std::int64_t src_pairs = std::max<std::int64_t>(swc, 1);
  nearest_indices(ch, std::max<std::int64_t>(shc, 1), k.rows);
  nearest_indices(cw, src_pairs, k.cols);
  resample_plane(chroma, static_cast<std::size_t>(W), ch, chroma_src, static_cast<std::size_t>(cs), k.rows, cw,
                 src_pairs, k.cols, true, k.chroma_plan);

  std::lock_guard lock(lock_);
  if (!out_.write(std::span<const std::uint8_t>(luma, luma_size))) return;
  (void)out_.write(std::span<const std::uint8_t>(chroma, luma_size / 2));
}

}  // namespace zarvo_sck
