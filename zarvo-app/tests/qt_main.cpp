// Test main for widget tests: one QApplication on the offscreen platform
// (unless the environment names another), the theme and the embedded font.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "zarvo/ui/theme.hpp"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  zarvo::ui::register_font();
  zarvo::ui::apply_theme(app);
  return RUN_ALL_TESTS();
}
