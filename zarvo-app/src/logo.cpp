/*
 * Paints the logo pattern as filled squares and wraps it in a fixed-size widget that repaints it
 * whenever Qt asks.
 */
#include "zarvo/ui/logo.hpp"

#include <algorithm>

#include <QPainter>
#include <QRect>

namespace zarvo::ui {

// Example: width 10 gives 2 px cells and a 10 px logo; width 3 gives 0, which is raised to 1.
int logo_cell(int width) { return std::max(width / 5, 1); }

void paint_logo(QPainter& painter, const QRect& bounds) {
  const int c = logo_cell(bounds.width());
  for (int r = 0; r < 5; ++r) {
    for (int k = 0; k < 5; ++k) {
      if (LOGO_PATTERN[r][k] == 'X') {
        painter.fillRect(bounds.x() + k * c, bounds.y() + r * c, c, c, LOGO_COLOR);
      }
    }
  }
}

LogoWidget::LogoWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("logo");
  setFixedSize(LOGO_SIZE, LOGO_SIZE);
}

void LogoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_logo(painter, rect());
}

}  // namespace zarvo::ui
