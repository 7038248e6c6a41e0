#pragma once
// The 5 x 5 logo shown beside "LIVE": red squares on a round-ish mask,
// painted into any box (cells are floor(width / 5) px, at least 1).
#include <array>
#include <string_view>

#include <QColor>
#include <QWidget>

class QPainter;
class QRect;

namespace zarvo::ui {

// Rows top to bottom; 'X' is painted.
inline constexpr std::array<std::string_view, 5> LOGO_PATTERN{".XXX.", "XXXXX", "XXXXX", "XXXXX", ".XXX."};
inline constexpr int LOGO_SIZE = 10;
inline constexpr QColor LOGO_COLOR{0xE0, 0x20, 0x20};

// Side of one cell for a box this wide.
int logo_cell(int width);

// Paints the logo's squares at the box's origin, row by row, left to right.
void paint_logo(QPainter& painter, const QRect& bounds);

// A 10 x 10 px canvas with the logo; it does not shrink.
class LogoWidget final : public QWidget {
 public:
  explicit LogoWidget(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace zarvo::ui
