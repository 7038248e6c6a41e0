// The helper's sample conversion and IO procedure, with standard output
// replaced by a packet socket so that every write arrives as one message.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pcm.hpp"

namespace {

namespace core_audio = zarvo_platform::core_audio;
using core_audio::AudioBufferList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Bytes = std::vector<std::uint8_t>;

// Runs fn with standard output on a SOCK_SEQPACKET socket and returns one
// entry per write(2) that fn made on it.
std::vector<Bytes> writes_of(const std::function<void()>& fn) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) ADD_FAILURE() << "socketpair";
  int saved = dup(STDOUT_FILENO);
  dup2(sv[1], STDOUT_FILENO);
  close(sv[1]);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::vector<Bytes> out;
  for (;;) {
    Bytes msg(1 << 16);
    ssize_t n = recv(sv[0], msg.data(), msg.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    msg.resize(std::size_t(n));
    out.push_back(std::move(msg));
  }
  close(sv[0]);
  return out;
}

Bytes le16(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    b.push_back(std::uint8_t(u & 0xFF));
    b.push_back(std::uint8_t(u >> 8));
  }
  return b;
}

struct SatCase {
  const char* name;
  float x;
  int expected;
};

class SatTest : public ::testing::TestWithParam<SatCase> {};

TEST_P(SatTest, ConvertsOneSample) {
  EXPECT_EQ(zarvo_sck_audio::sat(GetParam().x), GetParam().expected) << GetParam().x;
}

constexpr float INF = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Edges, SatTest,
    ::testing::Values(SatCase{"half", 0.5f, 16384}, SatCase{"minus_half", -0.5f, -16384},
                      SatCase{"one", 1.0f, 32767}, SatCase{"two", 2.0f, 32767},
                      SatCase{"infinity", INF, 32767},
                      SatCase{"nan", std::numeric_limits<float>::quiet_NaN(), 32767},
                      SatCase{"minus_one", -1.0f, -32767}, SatCase{"minus_two", -2.0f, -32767},
                      SatCase{"minus_infinity", -INF, -32767}, SatCase{"zero", 0.0f, 0},
                      SatCase{"minus_zero", -0.0f, 0},
                      // 32766.67 rounds up; a lower clamp would give the same, so also
                      // a value just below that must round down.
                      SatCase{"just_below_one_rounds_up", 0.99999f, 32767},
                      SatCase{"just_below_one_rounds_down", 0.99998f, 32766},
                      SatCase{"quarter_rounds_not_truncates", 0.25f, 8192},
                      // x × 32767 is exactly 2.5 and 0.5 in single precision: halves go
                      // away from zero, not to the even neighbour.
                      SatCase{"half_away_from_zero", 0x1.40028p-14f, 3},
                      SatCase{"minus_half_away_from_zero", -0x1.40028p-14f, -3},
                      SatCase{"smallest_half", 0x1.0002p-16f, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// A buffer list of one buffer over samples (byte size from the samples
// unless given).
struct OneBuffer {
  std::vector<float> samples;
  AudioBufferList list;
  OneBuffer(std::uint32_t channels, std::vector<float> s, std::int64_t byteSize = -1, bool nullData = false)
      : samples(std::move(s)) {
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize =
        std::uint32_t(byteSize >= 0 ? std::uint64_t(byteSize) : samples.size() * sizeof(float));
    list.mBuffers[0].mData = nullData ? nullptr : samples.data();
  }
};

std::vector<Bytes> io_proc_writes(const AudioBufferList* list) {
  core_audio::OSStatus status = -1;
  auto writes = writes_of([&] {
    core_audio::AudioBufferList out{0, {{0, 0, nullptr}}};
    status = zarvo_sck_audio::ioProc(7, nullptr, list, nullptr, &out, nullptr, nullptr);
  });
  EXPECT_EQ(status, 0);
  return writes;
}

TEST(IoProc, MonoGoesToBothSides) {
  OneBuffer in(1, {0.25f, -0.25f});
  EXPECT_THAT(io_proc_writes(&in.list),
              ElementsAre(Bytes{0x00, 0x20, 0x00, 0x20, 0x00, 0xE0, 0x00, 0xE0}));
}

TEST(IoProc, ZeroChannelsCountAsMono) {
  OneBuffer in(0, {0.5f, -1.0f});
  EXPECT_THAT(io_proc_writes(&in.list), ElementsAre(le16({16384, 16384, -32767, -32767})));
}

TEST(IoProc, StereoKeepsLeftAndRightInOneWrite) {
  OneBuffer in(2, {0.5f, -0.5f, 1.0f, 0.0f, -2.0f, 0.25f});
  EXPECT_THAT(io_proc_writes(&in.list), ElementsAre(le16({16384, -16384, 32767, 0, -32767, 8192})));
}

TEST(IoProc, ChannelsPastTheSecondAreDropped) {
  OneBuffer in(4, {0.1f, 0.2f, 0.3f, 0.4f, -0.1f, -0.2f, 0.9f, 0.9f});
  EXPECT_THAT(io_proc_writes(&in.list), ElementsAre(le16({3277, 6553, -3277, -6553})));
}

TEST(IoProc, TrailingPartialFrameIsIgnored) {
  // 20 bytes of stereo: two whole frames and 4 bytes of a third.
  OneBuffer in(2, {0.5f, 0.5f, -0.5f, -0.5f, 1.0f}, 20);
  EXPECT_THAT(io_proc_writes(&in.list), ElementsAre(le16({16384, 16384, -16384, -16384})));
}

TEST(IoProc, OnlyTheFirstBufferIsRead) {
  struct {
    AudioBufferList list;
    core_audio::AudioBuffer second;
  } two{};
  std::vector<float> a{0.5f, 0.5f}, b{1.0f, 1.0f};
  two.list.mNumberBuffers = 2;
  two.list.mBuffers[0] = {2, 8, a.data()};
  two.second = {2, 8, b.data()};
  EXPECT_THAT(io_proc_writes(&two.list), ElementsAre(le16({16384, 16384})));
}

TEST(IoProc, WritesNothingWithoutAWholeFrame) {
  OneBuffer noData(2, {0.5f, 0.5f}, -1, /*nullData=*/true);
  OneBuffer empty(2, {0.5f, 0.5f}, 0);
  OneBuffer shorterThanFrame(2, {0.5f, 0.5f}, 7);
  OneBuffer shorterThanFourChannelFrame(4, {0.5f, 0.5f, 0.5f}, 12);
  AudioBufferList noBuffers{0, {{2, 8, noData.samples.data()}}};
  const std::pair<const char*, const AudioBufferList*> cases[] = {
      {"null list", nullptr},
      {"no buffers", &noBuffers},
      {"null data", &noData.list},
      {"byte size 0", &empty.list},
      {"7 bytes of stereo", &shorterThanFrame.list},
      {"12 bytes of four channels", &shorterThanFourChannelFrame.list},
  };
  for (const auto& [name, list] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(io_proc_writes(list), IsEmpty());
  }
}

TEST(WriteS16, LargeBufferIsOneWriteOfEveryFrame) {
  // Many frames still leave in a single write.
  std::vector<float> samples(2 * 6000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? 0.5f : -0.5f;
  auto writes = writes_of([&] { zarvo_sck_audio::writeS16(6000, 2, samples.data()); });
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 6000u * 4);
  for (std::size_t f = 0; f < 6000; ++f)
    ASSERT_EQ(Bytes(writes[0].begin() + 4 * f, writes[0].begin() + 4 * f + 4), le16({16384, -16384})) << f;
}

TEST(WriteS16, WaitsForRoomOnANonBlockingOutput) {
  // Standard output handed over non-blocking, into a pipe of one page that a
  // slow reader empties: every byte still arrives, in order.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  std::string got;
  std::thread reader([&] {
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  });
  std::vector<float> samples(2 * 6000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 7) / 8.0f;
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[1]);
  ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  zarvo_sck_audio::writeS16(6000, 2, samples.data());
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last write end closes: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(p[0]);
  ASSERT_EQ(got.size(), 6000u * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = std::int16_t(std::uint8_t(got[2 * i]) | (std::uint8_t(got[2 * i + 1]) << 8));
    ASSERT_EQ(v, zarvo_sck_audio::sat(samples[i])) << i;
  }
}

// A write that cannot be done ends the program: nothing would ever receive
// what the helper records.
TEST(WriteS16DeathTest, AReaderThatIsGoneEndsItByBrokenPipe) {
  const float samples[2] = {0.5f, 0.5f};
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);  // as the program's starter may have left it
        int p[2];
        if (::pipe(p) != 0) std::_Exit(90);
        ::close(p[0]);
        ::dup2(p[1], STDOUT_FILENO);
        zarvo_sck_audio::writeS16(1, 2, samples);
        std::_Exit(91);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(WriteS16DeathTest, AnyOtherFailedWriteEndsItWithOneLine) {
  const float samples[2] = {0.5f, 0.5f};
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0) std::_Exit(90);
        ::dup2(full, STDOUT_FILENO);
        zarvo_sck_audio::writeS16(1, 2, samples);
        std::_Exit(91);
      },
      ::testing::ExitedWithCode(1), "^catap: write 28\n$");
}

}  // namespace
