// The window's text styles and colours, taken from the desktop's font and palette so that
// they follow its theme, light or dark, and its scale.
#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

namespace lobbit::ui::style {

enum class Font { body, title2, title3, headline, callout, caption };
QFont font(Font role, const QFont& base);

QColor secondary(const QPalette& p);
QColor tertiary(const QPalette& p);
QColor accent(const QPalette& p);
QColor red(const QPalette& p);
QColor green(const QPalette& p);
bool isDark(const QPalette& p);

// Sets the widget's font role and its text colour.
void apply(QWidget* w, Font role, const QColor& color);

}  // namespace lobbit::ui::style
