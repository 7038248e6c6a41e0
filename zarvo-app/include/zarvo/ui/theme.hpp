#pragma once
// The application's look: the embedded "Departure Mono" font and the dark,
// square-cornered theme of the controls (buttons, drop-down lists, popups).
//
//   QApplication app(argc, argv);
//   zarvo::ui::register_font();  // false when the font could not be added
//   zarvo::ui::apply_theme(app);
#include <string_view>

#include <QColor>

class QApplication;

namespace zarvo::ui {

inline constexpr std::string_view FONT_FAMILY = "Departure Mono";
inline constexpr std::string_view FONT_RESOURCE = ":/zarvo/fonts/DepartureMono-Regular.otf";

// The window's colours.
inline constexpr QColor BLACK{0x00, 0x00, 0x00};
inline constexpr QColor PANEL{0x11, 0x11, 0x11};
inline constexpr QColor LINE{0x2A, 0x2A, 0x2A};
inline constexpr QColor DIM{0x66, 0x66, 0x66};
inline constexpr QColor MID{0x88, 0x88, 0x88};
inline constexpr QColor TEXT{0xE8, 0xE8, 0xE8};
inline constexpr QColor RED{0xE0, 0x20, 0x20};
// Controls only: accent, muted and secondary backgrounds.
inline constexpr QColor ACCENT{0x1A, 0x1A, 0x1A};

// Pixel sizes of the window's text (the root font is 16 px).
inline constexpr int ROOT_TEXT_PX = 14;
inline constexpr int SMALL_TEXT_PX = 12;
inline constexpr int ROOM_CODE_PX = 18;

// Adds the embedded font to the application's fonts; false when it failed.
bool register_font();

// Dark palette, the font family and the controls' style sheet.
void apply_theme(QApplication& app);

}  // namespace zarvo::ui
