// The program's own pictures, drawn so that they look right without an icon theme: the
// two-arrow mark (tray and header), the drop tray, transfer arrows, devices and maker badges.
#pragma once

#include "ui/brands.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace lobbit::ui {

// A downward arrow onto a horizontal line and an upward arrow from it, in `rect`.
void drawMark(QPainter& p, const QRectF& rect, const QColor& color);

// The tray icon of `side` × `side` device-independent pixels, drawn as the tray view draws
// it: the mark centred, tinted by source-atop, and a diagonal stroke while `crossed`.
QPixmap trayPixmap(int side, qreal dpr, bool crossed, bool dark);
// The tray item's icon: by name the themed symbolic icon (panels recolour it), as pixels the
// drawn icon in every size a tray host may ask for.
QIcon trayIcon(bool crossed, bool dark);
// The installed symbolic icons' names: plain, and crossed out.
QString trayIconName(bool crossed);
// The stroke's width for an icon of this height.
qreal strokeWidth(qreal iconHeight);

QPixmap markPixmap(int side, qreal dpr, const QColor& color);
QPixmap trayArrowPixmap(int side, qreal dpr, const QColor& color);  // a tray with an arrow into it
QPixmap circleArrowPixmap(int side, qreal dpr, const QColor& color, bool down);
QPixmap computerPixmap(int side, qreal dpr, const QColor& color);
QPixmap phonePixmap(int side, qreal dpr, const QColor& color);
// The 26 × 26 badge: the maker's colour, radius 6, the mark in white bold.
QPixmap badgePixmap(const Brand& brand, qreal dpr, const QFont& font);

// The application icon (tinted mark on the accent colour), for windows and the about box.
QIcon appIcon();

}  // namespace lobbit::ui
