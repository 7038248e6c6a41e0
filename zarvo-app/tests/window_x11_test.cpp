// The Zarvo program itself on a private X server with a window manager: the
// bundle layout, the log file, the window's size and colours, and quitting.
#include <regex>

#include "zarvo_on_x.hpp"

namespace {
using namespace zarvo_app_test;

TEST_F(ZarvoOnX, WindowIsFixedAt480By478) {
  EXPECT_EQ(window_size(), QSize(W, H));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window_, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(QSize(hints.min_width, hints.min_height), QSize(W, H));
  EXPECT_EQ(QSize(hints.max_width, hints.max_height), QSize(W, H));

  // Centred on the 1280 x 800 screen (the frame's title bar moves it down a little).
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x + W / 2, 640 + 1);  // openbox's 1 px frame border
  EXPECT_NEAR(y + H / 2, 400, 30);

  XResizeWindow(display_, window_, 800, 600);
  XSync(display_, False);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window_size(), QSize(W, H));
}

TEST_F(ZarvoOnX, ScreenshotHasTheWindowsColours) {
  QImage shot;
  ASSERT_TRUE(wait_until([&] { return rgb(shot = screenshot(), 240, 33) == LINE; }, 10s)) << "not drawn";
  const fs::path saved = fs::path(ZARVO_BUILD_DIR) / "zarvo-app/tests/zarvo_x11_idle.png";
  shot.save(QString::fromStdString(saved.string()));
  SCOPED_TRACE("screenshot: " + saved.string());

  // Title bar: black with a line below it.
  EXPECT_EQ(rgb(shot, 250, 4), BLACK);
  EXPECT_EQ(rgb(shot, 2, 33), LINE);
  // Down the body at x = 20 (inside the cards' padding): body, settings card,
  // gap, machine panel, body.
  const auto column = runs(shot, 20, 34, H);
  const std::vector<std::uint32_t> colours = {BLACK, LINE, PANEL, LINE, BLACK, LINE, PANEL, LINE, BLACK};
  ASSERT_EQ(column.size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) EXPECT_EQ(column[i].first, colours[i]) << i;
  EXPECT_EQ(column[0].second, 16);  // body padding
  EXPECT_EQ(column[4].second, 12);  // gap between card and panel
  EXPECT_GE(column[8].second, 16);  // everything fits above the bottom padding
  // Card edges left and right.
  const int card_y = 34 + 16 + 5;
  EXPECT_EQ(rgb(shot, 15, card_y), BLACK);
  EXPECT_EQ(rgb(shot, 16, card_y), LINE);
  EXPECT_EQ(rgb(shot, 17, card_y), PANEL);
  EXPECT_EQ(rgb(shot, W - 17, card_y), LINE);
  // "start live" is a full-width light button inside the card.
  bool button = false;
  for (int y = 50; y < 300 && !button; ++y) {
    int light = 0;
    for (int x = 17; x < W - 17; ++x) light += rgb(shot, x, y) == 0xE8E8E8;
    button = light >= 400;
  }
  EXPECT_TRUE(button);
  // Title "ZARVO" in mid grey, status "IDLE" in dim grey.
  const auto title = brightest(shot, QRect(80, 0, 120, 33));
  EXPECT_EQ(title.first, MID);
  EXPECT_TRUE(title.second);
  const auto status = brightest(shot, QRect(360, 0, 120, 33));
  EXPECT_EQ(status.first, DIM);
  EXPECT_TRUE(status.second);
}

TEST_F(ZarvoOnX, LogsIntoTheBundleLogAndQuitsOnCtrlQ) {
  const auto status = quit_with("ctrl+q");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << process::to_string(*status);

  const fs::path log = home_ / "Library/Logs/Zarvo/zarvo.log";
  EXPECT_EQ(read_all(app_err_.get()), "zarvo log " + log.string() + "\n");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::regex start{R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  zarvo\] zarvo start exe=Some\(")" +
                         (bundle_ / "Zarvo").string() + R"("\) cwd=Some\("[^"]*"\)\n)"};
  EXPECT_TRUE(std::regex_search(text.str(), start)) << text.str();
}

// "cmd-q": the Command key is the Super key here.
TEST_F(ZarvoOnX, QuitsOnSuperQ) {
  const auto status = quit_with("super+q");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

class ZarvoOnXWarnOnly : public ZarvoOnX {
 protected:
  void SetUp() override {
    extra_env_ = {"SPDLOG_LEVEL=warn"};
    ZarvoOnX::SetUp();
  }
};

TEST_F(ZarvoOnXWarnOnly, StartLineIsAnInfoRecord) {
  const fs::path log = home_ / "Library/Logs/Zarvo/zarvo.log";
  EXPECT_TRUE(fs::exists(log));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("zarvo start"), std::string::npos) << text.str();
}

}  // namespace

