/*
 * Gives the application its look. register_font adds the embedded font. apply_theme then sets the
 * Fusion style, a grey palette for the active, inactive and disabled groups, the font at the root
 * text size, and a style sheet for buttons, drop-down lists and tool tips built from the theme
 * colours. A button picks the primary or outline look by setting its "variant" property; a button
 * without it gets the secondary look.
 */
#include "zarvo/ui/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QString>
#include <QStyleFactory>

#include <fmt/format.h>

namespace zarvo::ui {
namespace {

// An equal value in all three channels gives a neutral grey, from 0 (black) to 255 (white).
QColor grey(int lightness) { return QColor(lightness, lightness, lightness); }

// Gives the "#rrggbb" form that the style sheet expects.
std::string hex(const QColor& c) { return c.name(QColor::HexRgb).toStdString(); }

// The controls of the settings and room cards. Every corner is square.
std::string control_style() {
  // The primary button is light grey with near-black text, the reverse of the other buttons.
  const std::string primary_bg = hex(grey(232)), primary_text = hex(grey(17));
  const std::string secondary_bg = hex(ACCENT), text = hex(TEXT), border = hex(LINE);
  const std::string muted_text = hex(MID), popover = hex(PANEL);
  // Doubled braces are literal braces for fmt; each single-braced name in the sheet must have a
  // matching fmt::arg below.
  return fmt::format(
      R"(
QPushButton {{ border: 1px solid {border}; border-radius: 0; padding: 4px 12px; font-size: {small}px;
  background: {secondary_bg}; color: {text}; }}
QPushButton:hover {{ background: {border}; }}
QPushButton[variant="primary"] {{ background: {primary_bg}; color: {primary_text}; border-color: {primary_bg}; }}
QPushButton[variant="primary"]:hover {{ background: {text_hover}; }}
QPushButton[variant="outline"] {{ background: transparent; }}
QPushButton[variant="outline"]:hover {{ background: {secondary_bg}; }}
QPushButton:disabled {{ background: {secondary_bg}; color: {muted_text}; border-color: {border}; }}
QComboBox {{ border: 1px solid {border}; border-radius: 0; padding: 0 8px; min-height: 22px; max-height: 22px;
  font-size: {small}px; background: {black}; color: {text}; }}
QComboBox QAbstractItemView {{ background: {popover}; color: {text}; border: 1px solid {border};
  selection-background-color: {secondary_bg}; selection-color: {text}; outline: none; }}
QToolTip {{ background: {popover}; color: {text}; border: 1px solid {border}; }}
)",
      fmt::arg("border", border), fmt::arg("small", SMALL_TEXT_PX), fmt::arg("secondary_bg", secondary_bg),
      fmt::arg("text", text), fmt::arg("primary_bg", primary_bg), fmt::arg("primary_text", primary_text),
      fmt::arg("text_hover", hex(grey(200))), fmt::arg("muted_text", muted_text), fmt::arg("black", hex(BLACK)),
      fmt::arg("popover", popover));
}

}  // namespace

// addApplicationFont returns the new font's id, or -1 on failure; when it fails, Qt substitutes
// another font for the family named in apply_theme.
bool register_font() {
  return QFontDatabase::addApplicationFont(QString::fromUtf8(FONT_RESOURCE.data(), FONT_RESOURCE.size())) >= 0;
}

void apply_theme(QApplication& app) {
  // Fusion draws every control from the palette and the style sheet alone,
  // the same on every platform.
  QApplication::setStyle(QStyleFactory::create("Fusion"));

  // Theme slots as palette roles: background, text, group box (panel),
  // accent/muted/secondary (L 26), popover (panel), primary (L 232 on 17),
  // border (L 42), muted text (L 136).
  QPalette p;
  // All three groups get the same colours, so an inactive window looks like an active one.
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, grey(0));
    p.setColor(group, QPalette::WindowText, grey(232));
    p.setColor(group, QPalette::Base, grey(17));
    p.setColor(group, QPalette::AlternateBase, grey(26));
    p.setColor(group, QPalette::Text, grey(232));
    p.setColor(group, QPalette::Button, grey(26));
    p.setColor(group, QPalette::ButtonText, grey(232));
    p.setColor(group, QPalette::BrightText, grey(232));
    p.setColor(group, QPalette::Highlight, grey(26));
    p.setColor(group, QPalette::HighlightedText, grey(232));
    p.setColor(group, QPalette::ToolTipBase, grey(17));
    p.setColor(group, QPalette::ToolTipText, grey(232));
    p.setColor(group, QPalette::PlaceholderText, grey(136));
    p.setColor(group, QPalette::Light, grey(42));
    p.setColor(group, QPalette::Midlight, grey(42));
    p.setColor(group, QPalette::Mid, grey(42));
    p.setColor(group, QPalette::Dark, grey(42));
    p.setColor(group, QPalette::Shadow, grey(0));
  }
  // Runs after the loop, which also set the Disabled group, so only disabled text is dimmed to
  // 136.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, grey(136));
  }
  QApplication::setPalette(p);

  QFont font(QString::fromUtf8(FONT_FAMILY.data(), FONT_FAMILY.size()));
  font.setPixelSize(ROOT_TEXT_PX);
  // The hint lets Qt substitute a monospace font when the family is not available.
  font.setStyleHint(QFont::Monospace);
  QApplication::setFont(font);

  // An application style sheet applies to every widget, including those created later.
  app.setStyleSheet(QString::fromStdString(control_style()));
}

}  // namespace zarvo::ui
