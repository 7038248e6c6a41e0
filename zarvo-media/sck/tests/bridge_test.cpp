// libzarvo_sck.so as the application uses it: loaded with dlopen, started on
// a pipe, capturing a private Xvfb.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "zarvo_core/process.hpp"
#include "zarvo_sck/zarvo_sck.h"
#include "zarvo_test/checks.hpp"
#include "zarvo_test/xvfb.hpp"

namespace {

namespace process = zarvo_core::process;
using namespace std::chrono_literals;

// Both ends are close-on-exec. If pipe2 fails, both stay -1. There is no destructor: each test
// closes the ends itself.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read = p[0];
      write = p[1];
    }
  }
};

// Exactly n bytes, or none at end of file.
std::optional<std::string> read_exact(int fd, std::size_t n) {
  // A read that ends early, at end of file or on an error other than EINTR, yields none, so a
  // cut-off frame is never returned partly filled.
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Reads and drops everything until end of file.
void drain_to_eof(int fd) {
  char buf[65536];
  for (;;) {
    // Returns only once every write end is closed. This is how the tests observe the library
    // releasing a descriptor it owns.
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

using zarvo_test::open_descriptors;

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Standard error sent to a file for the length of a test, readable meanwhile.
class StderrToFile {
 public:
  // The temporary file is unlinked at once but stays readable through file_. Duplicating it onto
  // fd 2 sends the library's lines here, and saved_ keeps the real standard error for the
  // destructor.
  StderrToFile() {
    char path[] = "/tmp/sck-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  // pread leaves the shared file offset alone, so reading never moves where the next
  // standard-error write lands.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  // Waits (at most 20 s) until the text contains `what`.
  bool wait_for(const std::string& what) const {
    // 400 tries of 50 ms each make the 20 s limit.
    for (int i = 0; i < 400; ++i) {
      if (text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

class BridgeTest : public testing::Test {
 protected:
  // Tests close a pipe's read end while the capture still writes. With SIGPIPE ignored, those
  // writes fail with EPIPE instead of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the application does
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here with
    // dlerror's text.
    handle_ = ::dlopen(ZARVO_SCK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    start_ = reinterpret_cast<zarvo_sck_start_fn>(::dlsym(handle_, "zarvo_sck_start"));
    stop_ = reinterpret_cast<zarvo_sck_stop_fn>(::dlsym(handle_, "zarvo_sck_stop"));
    ASSERT_NE(start_, nullptr);
    ASSERT_NE(stop_, nullptr);
  }

  void start_xvfb() {
    auto x = zarvo_test::Xvfb::start({.width = 640, .height = 480, .extra_args = {}});
    ASSERT_TRUE(x) << x.error();
    xvfb_.emplace(std::move(*x));
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // Left half red, right half blue.
    ASSERT_TRUE(xvfb_->fill(0, 0, 320, 480, 0xff0000));
    // The colours split at x = 320, half of the 640-pixel width, so each half of any scaled frame
    // is one colour.
    ASSERT_TRUE(xvfb_->fill(320, 0, 320, 480, 0x0000ff));
  }

  void* handle_ = nullptr;  // never closed: the library stays loaded, as in the application
  zarvo_sck_start_fn start_ = nullptr;
  zarvo_sck_stop_fn stop_ = nullptr;
  std::optional<zarvo_test::Xvfb> xvfb_;
};

// Checks one W x H frame of the red | blue screen (BT.601 video range).
void expect_red_blue(const std::string& frame, std::size_t w, std::size_t h) {
  // For example, 320 x 240 gives 76,800 luma bytes plus 38,400 chroma bytes, or 115,200, the size
  // the later tests read.
  ASSERT_EQ(frame.size(), w * h * 3 / 2);
  auto at = [&](std::size_t i) { return static_cast<int>(static_cast<std::uint8_t>(frame[i])); };
  // Samples the top, middle and bottom rows. Columns w/2 - 2 and w/2 + 2 stay clear of the
  // red|blue edge, so nearest-neighbour sampling cannot land on the other colour. A tolerance of 1
  // allows for rounding.
  for (std::size_t y : {std::size_t{0}, h / 2, h - 1}) {
    EXPECT_NEAR(at(y * w), 81, 1);
    EXPECT_NEAR(at(y * w + w / 2 - 2), 81, 1);
    EXPECT_NEAR(at(y * w + w / 2 + 2), 41, 1);
    EXPECT_NEAR(at(y * w + w - 1), 41, 1);
  }
  // Checks chroma rows 0 and h/2 - 1 (the last one). Each chroma row holds w/2 Cb Cr pairs, which
  // is w bytes, starting after the w * h luma bytes.
  for (std::size_t cy : {std::size_t{0}, h / 2 - 1}) {
    const std::size_t row = w * h + cy * w;
    EXPECT_NEAR(at(row), 90, 1);          // red Cb
    EXPECT_NEAR(at(row + 1), 240, 1);     // red Cr
    EXPECT_NEAR(at(row + w - 2), 240, 1); // blue Cb
    EXPECT_NEAR(at(row + w - 1), 110, 1); // blue Cr
  }
}

TEST(BridgeLibraryTest, ExportsOnlyTheTwoFunctionsAndNeedsNoApplicationLibrary) {
  process::Command nm;
  nm.program = "nm";
  nm.args = {"-D", "--defined-only", ZARVO_SCK_LIBRARY};
  auto symbols = process::run_collect(std::move(nm));
  ASSERT_TRUE(symbols);
  std::set<std::string> names;
  std::istringstream lines(symbols->out);
  // Each nm line reads as address, symbol kind and name. Exactly two "T" entries means nothing
  // else is exported.
  for (std::string addr, kind, name; lines >> addr >> kind >> name;) names.insert(kind + " " + name);
  EXPECT_EQ(names, (std::set<std::string>{"T zarvo_sck_start", "T zarvo_sck_stop"}));

  process::Command readelf;
  readelf.program = "readelf";
  readelf.args = {"-d", ZARVO_SCK_LIBRARY};
  auto dynamic = process::run_collect(std::move(readelf));
  ASSERT_TRUE(dynamic);
  const std::set<std::string> allowed{"libX11.so.6",   "libXext.so.6",  "libc.so.6",          "libm.so.6",
                                      "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "libpthread.so.0"};
  std::istringstream entries(dynamic->out);
  int needed = 0;
  for (std::string line; std::getline(entries, line);) {
    const auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    // 17 is the length of "Shared library: [", so the substring is the name between the brackets.
    const std::string lib = line.substr(open + 17, line.find(']', open) - open - 17);
    EXPECT_TRUE(allowed.contains(lib)) << lib;
    ++needed;
  }
  // Requires at least one NEEDED entry, so the allowed-list check cannot pass on empty output.
  EXPECT_GT(needed, 0);
}

TEST_F(BridgeTest, FailedStartsWriteOneLineReturnOneAndLeaveTheDescriptorOpen) {
  struct Case {
    const char* name;
    bool display;
    std::int32_t width, height;
    const char* line;
  };
  // Each failure must write exactly its one line: no DISPLAY fails while looking for content, and
  // a 0 x 0 size fails when the stream starts.
  const Case cases[] = {
      {"no display", false, 640, 360, "sck-video: no display\n"},
      {"zero size", true, 0, 0, "sck-video: The stream's output size must be at least 1 x 1 pixels.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xvfb_.reset();
    if (c.display) {
      start_xvfb();
    } else {
      ::unsetenv("DISPLAY");
    }
    // Counted before the pipe is made, so the final check shows the attempt leaves nothing open.
    const std::size_t before = open_descriptors();
    Pipe pipe;
    std::int32_t result;
    std::string said;
    {
      // Scoped so standard error is restored before the expectations below print anything.
      StderrToFile err;
      result = start_(c.width, c.height, 30, pipe.write);
      said = err.text();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(said, c.line);
    ASSERT_TRUE(is_open(pipe.write));
    // A successful write and read-back prove the library neither closed the write end nor kept it.
    ASSERT_EQ(::write(pipe.write, "still mine", 10), 10);
    EXPECT_EQ(read_exact(pipe.read, 10), "still mine");
    ::close(pipe.write);
    ::close(pipe.read);
    EXPECT_EQ(open_descriptors(), before) << "nothing of the attempt stays open";
  }
}

TEST_F(BridgeTest, FramesOnThePipeAreWholeEvenSizedAndShowTheScreen) {
  start_xvfb();
  struct Case {
    std::int32_t width, height;
    std::size_t w, h;
  };
  // A 321 x 241 request yields 320 x 240 frames because the lowest bit of each size is cleared.
  for (const Case c : {Case{320, 240, 320, 240}, Case{321, 241, 320, 240}, Case{640, 480, 640, 480}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Pipe pipe;
    ASSERT_EQ(start_(c.width, c.height, 30, pipe.write), 0);
    for (int i = 0; i < 3; ++i) {
      auto frame = read_exact(pipe.read, c.w * c.h * 3 / 2);
      ASSERT_TRUE(frame);
      expect_red_blue(*frame, c.w, c.h);
    }
    ::close(pipe.read);  // the writer's later frames fail quietly until the next start replaces it
  }
}

TEST_F(BridgeTest, ScreenChangesReachTheStream) {
  start_xvfb();
  Pipe pipe;
  ASSERT_EQ(start_(320, 240, 30, pipe.write), 0);
  // 115,200 is the byte count of one 320 x 240 frame.
  auto first = read_exact(pipe.read, 115'200);
  ASSERT_TRUE(first);
  expect_red_blue(*first, 320, 240);
  ASSERT_TRUE(xvfb_->fill(0, 0, 640, 480, 0xffffff));
  bool white = false;
  for (int i = 0; i < 300 && !white; ++i) {
    auto frame = read_exact(pipe.read, 115'200);
    ASSERT_TRUE(frame);
    // White in video range has luma 235. Byte 115,199 is the last Cr, which is 128 for a grey. Up
    // to 300 frames allow for the change to arrive late.
    white = static_cast<std::uint8_t>((*frame)[0]) == 235 && static_cast<std::uint8_t>((*frame)[115'199]) == 128;
  }
  EXPECT_TRUE(white);
  ::close(pipe.read);
}

TEST_F(BridgeTest, ASecondStartTakesOverAndTheFirstWriterIsReleased) {
  start_xvfb();
  Pipe a, b;
  ASSERT_EQ(start_(320, 240, 30, a.write), 0);
  ASSERT_TRUE(read_exact(a.read, 115'200));
  ASSERT_EQ(start_(160, 120, 30, b.write), 0);
  for (int i = 0; i < 3; ++i) {
    // 28,800 is the byte count of one 160 x 120 frame. The test never closes a.write, so
    // drain_to_eof below ends only when the library lets go of the first writer.
    auto frame = read_exact(b.read, 28'800);
    ASSERT_TRUE(frame);
    expect_red_blue(*frame, 160, 120);
  }
  // The library let go of the first stream and its writer; once the stream is
  // gone the writer closes the first descriptor.
  drain_to_eof(a.read);
  ::close(a.read);
  ::close(b.read);
}

TEST_F(BridgeTest, StopReturnsAtOnceThenTheCaptureEndsAndClosesTheDescriptor) {
  start_xvfb();
  // Runs before `before` is counted, so the baseline includes whatever the first start opens only
  // later.
  stop_();  // nothing kept: nothing to do
  const std::size_t before = open_descriptors();
  Pipe pipe;
  ASSERT_EQ(start_(320, 240, 30, pipe.write), 0);
  ASSERT_TRUE(read_exact(pipe.read, 115'200));
  stop_();
  stop_();  // already forgotten
  // Returns once the background stop has released the writer, which closes the descriptor.
  drain_to_eof(pipe.read);
  ::close(pipe.read);
  // The X connection and the writer's descriptor are gone with the capture.
  std::size_t after = open_descriptors();
  // Polls for up to 100 tries of 50 ms while the capture's own descriptors close in the
  // background.
  for (int i = 0; i < 100 && after != before; ++i) {
    std::this_thread::sleep_for(50ms);
    after = open_descriptors();
  }
  EXPECT_EQ(after, before);
}

TEST_F(BridgeTest, LosingTheDisplayWhileCapturingWritesOneLine) {
  start_xvfb();
  Pipe pipe;
  ASSERT_EQ(start_(320, 240, 30, pipe.write), 0);
  ASSERT_TRUE(read_exact(pipe.read, 115'200));
  StderrToFile err;
  const std::string line = "sck-video: The connection to the X display " + xvfb_->display() + " was lost.\n";
  // The reader keeps the pipe drained, so frame writes cannot block on a full pipe while the
  // display goes away.
  std::thread reader([&] { drain_to_eof(pipe.read); });
  xvfb_.reset();
  EXPECT_TRUE(err.wait_for(line));
  // The whole captured text must equal the line, so exactly one line was written.
  EXPECT_EQ(err.text(), line);
  // The stream and its writer stay kept; stopping lets the writer go, which
  // ends the reader.
  stop_();
  // Join returns only after stop_ lets the writer close the write end.
  reader.join();
  ::close(pipe.read);
}

}  // namespace
