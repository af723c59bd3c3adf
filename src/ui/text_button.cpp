/*
 * Paints a clickable piece of text whose size follows its font. The enter and leave handlers only
 * record the hover and ask for a repaint; paintEvent turns the current state into underline and
 * colour.
 */
#include "ui/text_button.hpp"

#include <QPainter>

namespace lobbit::ui {

TextButton::TextButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    // A mouse click takes no focus, so no underline stays behind after it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()), fm.height()};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QFont f = font();
    f.setUnderline(hovered_ || hasFocus());
    p.setFont(f);
    QColor c = palette().color(QPalette::ButtonText);
    // Pressed and disabled looks derive from the palette's ButtonText, so a colour set by
    // style::apply carries through.
    if (isDown()) c = c.darker(130);
    if (!isEnabled()) c.setAlphaF(0.5);
    p.setPen(c);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void TextButton::enterEvent(QEnterEvent* e) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void TextButton::leaveEvent(QEvent* e) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

}  // namespace lobbit::ui
