/*
 * Draws the program's icons in code, so that they exist even where the icon theme has none. Each
 * picture starts from a transparent canvas() whose painter works in logical units, with measures
 * given as fractions of the side; the badge alone has a fixed size. drawMark() is the shared
 * emblem behind the tray icon, markPixmap() and the fallback application icon, while the simple
 * line pictures go through lineDrawing(). The tray icon is drawn on demand by an icon engine, the
 * others at once.
 */
#include "ui/icons.hpp"

#include <QIconEngine>
#include <QPainterPath>

#include <cmath>

namespace lobbit::ui {

namespace {

QPixmap canvas(int side, qreal dpr) {
    // Side 16 at a ratio of 1.5 gives 24 by 24 pixels, still addressed as 16 by 16 once the ratio
    // is set.
    QPixmap pm(QSize(side, side) * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new pixmap's contents are undefined, so it has to be cleared before anything is drawn.
    pm.fill(Qt::transparent);
    return pm;
}

QPen roundPen(const QColor& c, qreal width) {
    return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void arrow(QPainter& p, QPointF from, QPointF to, qreal head) {
    p.drawLine(from, to);
    // Meant for vertical arrows, with y growing downwards. From (5, 1) to (5, 9) with a head of 2,
    // the strokes run back to (3, 7) and (7, 7).
    const qreal dir = to.y() > from.y() ? -1 : 1;  // the head opens back towards `from`
    p.drawLine(to, QPointF(to.x() - head, to.y() + dir * head));
    p.drawLine(to, QPointF(to.x() + head, to.y() + dir * head));
}

}  // namespace

void drawMark(QPainter& p, const QRectF& r, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // In a square of 100 the pen is 12 wide and the middle line lies at y 50. The left arrow runs
    // down from 6 to 38, the right one up from 94 to 62. Ends on the border are moved in by half
    // the pen, so that the round caps stay inside `r`.
    const qreal w = std::max(r.height() * 0.12, 1.0);
    p.setPen(roundPen(color, w));
    const qreal midY = r.center().y();
    const qreal head = r.width() * 0.17;
    p.drawLine(QPointF(r.left() + w / 2, midY), QPointF(r.right() - w / 2, midY));
    const qreal gap = r.height() * 0.12;
    arrow(p, QPointF(r.left() + r.width() * 0.3, r.top() + w / 2),
          QPointF(r.left() + r.width() * 0.3, midY - gap), head);
    arrow(p, QPointF(r.left() + r.width() * 0.7, r.bottom() - w / 2),
          QPointF(r.left() + r.width() * 0.7, midY + gap), head);
    p.restore();
}

qreal strokeWidth(qreal iconHeight) {
    // The minimum takes over below a height of about 12.7: at 10 the result is 1.4, not 1.1.
    return std::max(iconHeight * 0.11, 1.4);
}

// The mark is tinted on a canvas of its own, then centred on the full square. For side 22 it is 15
// wide and starts at 3.5; a crossing line then runs from (2.5, 19.5) to (19.5, 2.5) with a width
// of 1.65.
QPixmap trayPixmap(int side, qreal dpr, bool crossed, bool dark) {
    const QColor tint = dark ? Qt::white : Qt::black;
    // The mark at its natural size: about two thirds of the panel's square, as a symbol sits.
    const int iconSide = std::max(8, static_cast<int>(std::lround(side * 0.7)));
    QPixmap icon = canvas(iconSide, dpr);
    {
        // The block ends this painter before the pixmap is used as a source below.
        QPainter p(&icon);
        drawMark(p, QRectF(0, 0, iconSide, iconSide), Qt::black);
        // Only the icon's own pixels take the tint.
        p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        p.fillRect(QRectF(0, 0, iconSide, iconSide), tint);
    }
    QPixmap out = canvas(side, dpr);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF at((side - iconSide) * 0.5, (side - iconSide) * 0.5, iconSide, iconSide);
    p.drawPixmap(at.topLeft(), icon);
    if (crossed) {
        p.setPen(roundPen(tint, strokeWidth(at.height())));
        // Lower left to upper right, one point past each corner.
        p.drawLine(QPointF(at.left() - 1, at.bottom() + 1), QPointF(at.right() + 1, at.top() - 1));
    }
    return out;
}

namespace {

// A themed icon's name with our own drawing behind it: Qt publishes the name for panels that
// look icons up, and these pixels for those that take them as they come.
class TrayIconEngine : public QIconEngine {
  public:
    TrayIconEngine(bool crossed, bool dark) : crossed_(crossed), dark_(dark) {}
    // QIcon copies its engine when a shared icon is about to be changed; the two flags are all the
    // state there is to carry over.
    QIconEngine* clone() const override { return new TrayIconEngine(crossed_, dark_); }
    QString key() const override { return QStringLiteral("lobbit-tray"); }
    QString iconName() override { return trayIconName(crossed_); }
    // The pixels can always be drawn, so the icon counts as present even if no theme knows its
    // name.
    bool isNull() override { return false; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> out;
        // Sizes offered to whoever asks for a list; any other size is drawn just as well.
        for (int side : {16, 22, 24, 32, 48, 64}) out << QSize(side, side);
        return out;
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
        // The picture is square, so the shorter side decides, and an empty size still gives one
        // unit rather than a null pixmap. Mode and state are ignored: a disabled icon looks the
        // same.
        const int side = std::max(1, std::min(size.width(), size.height()));
        return trayPixmap(side, scale, crossed_, dark_);
    }
    void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
        const QPixmap pm = scaledPixmap(rect.size(), mode, state, dpr);
        // The shorter side set the size, so the picture is centred in what is left: a rectangle of
        // 32 by 24 gets a picture of 24, placed 4 from the left.
        const QSizeF at = pm.deviceIndependentSize();
        p->drawPixmap(QPointF(rect.x() + (rect.width() - at.width()) / 2, rect.y() + (rect.height() - at.height()) / 2),
                      pm);
    }

  private:
    bool crossed_;
    bool dark_;
};

}  // namespace

QString trayIconName(bool crossed) {
    return crossed ? QStringLiteral("org.lobbit.Lobbit-off-symbolic") : QStringLiteral("org.lobbit.Lobbit-symbolic");
}

QIcon trayIcon(bool crossed, bool dark) {
    // The icon takes ownership of the engine and deletes it.
    return QIcon(new TrayIconEngine(crossed, dark));
}

QPixmap markPixmap(int side, qreal dpr, const QColor& color) {
    QPixmap pm = canvas(side, dpr);
    QPainter p(&pm);
    // An 8 % margin on each side: for side 50 the mark starts at 4 and is 42 wide.
    drawMark(p, QRectF(side * 0.08, side * 0.08, side * 0.84, side * 0.84), color);
    return pm;
}

// A line drawing in `color` with a pen of `weight` × side; `draw` gets the painter and the side.
template <typename Draw>
QPixmap lineDrawing(int side, qreal dpr, const QColor& color, qreal weight, Draw draw) {
    QPixmap pm = canvas(side, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen scales with the picture but stays at least 1 wide: a weight of 0.08 gives 1.6 at
    // side 20, and 1 instead of 0.96 at side 12.
    p.setPen(roundPen(color, std::max(side * weight, 1.0)));
    draw(p, static_cast<qreal>(side));
    return pm;
}

QPixmap trayArrowPixmap(int side, qreal dpr, const QColor& color) {
    return lineDrawing(side, dpr, color, 0.08, [](QPainter& p, qreal s) {
        QPainterPath tray;
        tray.moveTo(s * 0.1, s * 0.55);
        tray.lineTo(s * 0.1, s * 0.85);
        tray.lineTo(s * 0.9, s * 0.85);
        tray.lineTo(s * 0.9, s * 0.55);
        p.drawPath(tray);
        // The two lips leave 0.32 to 0.68 of the width open. The arrow's head spans 0.35 to 0.65
        // and its tip ends level with them, so it fits the opening.
        p.drawLine(QPointF(s * 0.1, s * 0.62), QPointF(s * 0.32, s * 0.62));
        p.drawLine(QPointF(s * 0.68, s * 0.62), QPointF(s * 0.9, s * 0.62));
        arrow(p, QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.62), s * 0.15);
    });
}

QPixmap circleArrowPixmap(int side, qreal dpr, const QColor& color, bool down) {
    return lineDrawing(side, dpr, color, 0.08, [down](QPainter& p, qreal s) {
        // The ring is moved in by half the pen set in lineDrawing(), or its outer half would be
        // cut off. At side 50 the pen is 4, so the circle starts at 2 and is 46 wide.
        const qreal w = p.pen().widthF();
        p.drawEllipse(QRectF(w / 2, w / 2, s - w, s - w));
        if (down)
            arrow(p, QPointF(s / 2, s * 0.27), QPointF(s / 2, s * 0.72), s * 0.18);
        else
            arrow(p, QPointF(s / 2, s * 0.73), QPointF(s / 2, s * 0.28), s * 0.18);
    });
}

QPixmap computerPixmap(int side, qreal dpr, const QColor& color) {
    return lineDrawing(side, dpr, color, 0.07, [](QPainter& p, qreal s) {
        // The screen is narrower than the line under it, 0.66 of the side against 0.88, which
        // makes the outline read as an open laptop.
        p.drawRoundedRect(QRectF(s * 0.17, s * 0.22, s * 0.66, s * 0.44), s * 0.05, s * 0.05);
        p.drawLine(QPointF(s * 0.06, s * 0.76), QPointF(s * 0.94, s * 0.76));
    });
}

QPixmap phonePixmap(int side, qreal dpr, const QColor& color) {
    return lineDrawing(side, dpr, color, 0.07, [](QPainter& p, qreal s) {
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.8), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.44, s * 0.2), QPointF(s * 0.56, s * 0.2));
    });
}

QPixmap badgePixmap(const Brand& brand, qreal dpr, const QFont& base) {
    QPixmap pm = canvas(26, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colorFromHex(brand.hex));
    p.drawRoundedRect(QRectF(0, 0, 26, 26), 6, 6);
    QFont f = base;
    // The family comes from the caller's font, but the size is fixed in pixels: the square does
    // not grow with the user's font, so neither may the letters.
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 26, 26), Qt::AlignCenter, brand.mark);
    return pm;
}

QIcon appIcon() {
    QIcon icon = QIcon::fromTheme(QStringLiteral("org.lobbit.Lobbit"));
    if (!icon.isNull()) return icon;
    // Without a themed icon each size is drawn afresh rather than scaled from one picture, which
    // keeps small ones sharp. At 16 the mark starts at 3.2 and is 9.6 wide, on corners of radius
    // 3.52.
    for (int side : {16, 32, 48, 64, 128, 256}) {
        QPixmap pm = canvas(side, 1.0);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2D, 0x6C, 0xDF));
        p.drawRoundedRect(QRectF(0, 0, side, side), side * 0.22, side * 0.22);
        drawMark(p, QRectF(side * 0.2, side * 0.2, side * 0.6, side * 0.6), Qt::white);
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace lobbit::ui
