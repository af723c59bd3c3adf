/*
 * Computes fonts and colours from the font and palette handed in, and keeps nothing between calls.
 * A theme change therefore reaches a widget only when apply is called on it again with a newly
 * computed colour.
 */
#include "ui/style.hpp"

#include <QPalette>

namespace lobbit::ui::style {

QFont font(Font role, const QFont& base) {
    QFont f = base;
    // A font set in pixels reports a point size of -1; 10 points stand in for it, so title2
    // becomes 13.
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    // The ratios of the semantic styles to the body text.
    auto scaled = [&](qreal k) { f.setPointSizeF(size * k); };
    switch (role) {
        case Font::body:
            break;
        case Font::title2:
            scaled(1.3);
            break;
        case Font::title3:
            scaled(1.15);
            break;
        case Font::headline:
            f.setBold(true);
            break;
        case Font::callout:
            scaled(0.94);
            break;
        case Font::caption:
            scaled(0.85);
            break;
    }
    return f;
}

bool isDark(const QPalette& p) {
    // Lightness runs from 0 to 255, so this splits it in the middle.
    return p.color(QPalette::Window).lightness() < 128;
}

namespace {
QColor faded(const QPalette& p, qreal alpha) {
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(alpha);
    return c;
}
}  // namespace

QColor secondary(const QPalette& p) {
    return faded(p, 0.62);
}

QColor tertiary(const QPalette& p) {
    return faded(p, 0.42);
}

QColor accent(const QPalette& p) {
    return p.color(QPalette::Highlight);
}

QColor red(const QPalette& p) {
    return isDark(p) ? QColor(0xFF, 0x6B, 0x6B) : QColor(0xC6, 0x28, 0x28);
}

QColor green(const QPalette& p) {
    return isDark(p) ? QColor(0x5F, 0xD0, 0x7A) : QColor(0x1E, 0x7E, 0x34);
}

void apply(QWidget* w, Font role, const QColor& color) {
    // Starting from the parent's font keeps repeated calls from adding up: a caption under a 12 pt
    // parent stays 10.2 pt instead of shrinking to 8.67.
    w->setFont(font(role, w->parentWidget() ? w->parentWidget()->font() : w->font()));
    QPalette pal = w->palette();
    // Labels draw with WindowText, TextButton with ButtonText, so all three roles are set.
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    pal.setColor(QPalette::ButtonText, color);
    w->setPalette(pal);
}

}  // namespace lobbit::ui::style
