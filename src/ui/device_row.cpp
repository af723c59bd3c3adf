/*
 * Draws one device as a row and turns clicks, keys, drags and drops on it into signals carrying
 * the key of the peer it holds. The row does not choose its own highlight: a drag only emits
 * hovered, and the look changes when update() brings new flags in. update() is also how a changed
 * peer arrives, and it stores the peer before setIcon(), which reads it from the member. Colours
 * and base font come from styleSource_, which must outlive the row.
 */
#include "ui/device_row.hpp"

#include "ui/brands.hpp"
#include "ui/elided_label.hpp"
#include "ui/file_drop.hpp"
#include "ui/icons.hpp"
#include "ui/style.hpp"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace lobbit::ui {

using style::Font;

// With no parent given, styleSource becomes the parent, so the row still has an owner to delete
// it.
DeviceRow::DeviceRow(QWidget* styleSource, const PeerInfo& peer, QWidget* parent)
    : QFrame(parent ? parent : styleSource), styleSource_(styleSource), peer_(peer) {
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);
    icon_ = new QLabel(this);
    icon_->setFixedSize(30, 30);
    icon_->setAlignment(Qt::AlignCenter);
    // The capsule sits at the end of the name's line, so that at the preferred width the
    // subtitle keeps its whole width beside the button; only a long name gives way.
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* nameLine = new QHBoxLayout();
    nameLine->setSpacing(6);
    name_ = new ElidedLabel(1, this);
    subtitle_ = new ElidedLabel(1, this);
    chosen_ = plainLabel(QStringLiteral("выбрано"), this);
    chosen_->setContentsMargins(8, 3, 8, 3);
    chosen_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // a capsule, never stretched
    nameLine->addWidget(name_, 1);
    nameLine->addWidget(chosen_, 0, Qt::AlignVCenter);
    texts->addLayout(nameLine);
    texts->addWidget(subtitle_);
    send_ = new QPushButton(QStringLiteral("Отправить ссылку"), this);
    send_->setAccessibleName(send_->text());
    layout->addWidget(icon_);
    layout->addLayout(texts, 1);
    layout->addWidget(send_);
    // The key is read at the click, not captured here, so the signal follows whatever peer the
    // last update() stored.
    connect(send_, &QPushButton::clicked, this, [this] { Q_EMIT sendRequested(peer_.key()); });
    // Styled once: the window makes its rows anew when the theme changes.
    const QPalette pal = styleSource_->palette();
    style::apply(name_, Font::body, pal.color(QPalette::WindowText));
    style::apply(subtitle_, Font::caption, style::secondary(pal));
    QPalette chip = chosen_->palette();
    chip.setColor(QPalette::WindowText, Qt::white);
    chosen_->setPalette(chip);
    // The font has to be set before the next step measures the capsule, since its size hint
    // depends on it.
    chosen_->setFont(style::font(Font::caption, styleSource_->font()));
    // The name's line is as tall with the capsule as without it: selecting moves nothing.
    name_->setMinimumHeight(chosen_->sizeHint().height());
    // peer_ already equals `peer` here, so no difference would show; the first icon is made
    // because the label's pixmap is still null.
    update(peer, false, false, false);
}

void DeviceRow::setIcon() {
    const QPalette pal = styleSource_->palette();
    const qreal dpr = styleSource_->devicePixelRatioF();
    // The side follows the user's font, so the icon grows with the text, though the label holding
    // it stays 30 by 30.
    const int side = QFontMetrics(style::font(Font::title3, styleSource_->font())).height() + 4;
    switch (peerIconKind(peer_)) {
        case PeerIconKind::computer: {
            // Three steps: the theme's laptop, then its general computer, and our own drawing if
            // the theme has neither.
            QIcon themed = QIcon::fromTheme(QStringLiteral("computer-laptop"), QIcon::fromTheme("computer"));
            icon_->setPixmap(themed.isNull() ? computerPixmap(side, dpr, pal.color(QPalette::WindowText))
                                             : themed.pixmap(QSize(side, side), dpr));
            // The row may have shown a badge before this peer data came; its brand tooltip must
            // not stay behind.
            icon_->setToolTip({});
            break;
        }
        case PeerIconKind::badge: {
            // Dereferenced without a test: peerIconKind() may answer badge only for a name that
            // brandForName() knows.
            const Brand b = *brandForName(QString::fromStdString(peer_.name));
            icon_->setPixmap(badgePixmap(b, dpr, styleSource_->font()));
            icon_->setToolTip(b.name);
            break;
        }
        case PeerIconKind::phone: {
            QIcon themed = QIcon::fromTheme(QStringLiteral("phone"), QIcon::fromTheme("smartphone"));
            icon_->setPixmap(themed.isNull() ? phonePixmap(side, dpr, style::secondary(pal))
                                             : themed.pixmap(QSize(side, side), dpr));
            icon_->setToolTip({});
            break;
        }
    }
}

void DeviceRow::update(const PeerInfo& peer, bool selected, bool dropOver, bool sendEnabled) {
    // Compared before peer_ is overwritten. The icon is made again only for a new name or system;
    // a change of selection alone keeps it.
    const bool newPeer = peer.name != peer_.name || peer.os != peer_.os || icon_->pixmap().isNull();
    peer_ = peer;
    if (newPeer) setIcon();
    name_->setText(QString::fromStdString(peer.name));
    subtitle_->setText(brandSubtitle(peer));
    chosen_->setVisible(selected);
    send_->setEnabled(sendEnabled);
    // A screen reader gets the whole row as one phrase: name, subtitle and, when chosen, the same
    // word the capsule shows.
    setAccessibleName(QString::fromStdString(peer.name) + QStringLiteral(", ") + brandSubtitle(peer) +
                      (selected ? QStringLiteral(", выбрано") : QString()));
    // Only the two flags that alter the painted background ask for a repaint here; the labels look
    // after their own. The call is qualified because this class's update() hides the one of
    // QWidget.
    if (selected != selected_ || dropOver != dropOver_) {
        selected_ = selected;
        dropOver_ = dropOver;
        QWidget::update();
    }
}

QColor DeviceRow::background() const {
    QColor c = style::accent(styleSource_->palette());
    // The drag is tested first, so a chosen row with files held over it gets 0.18, not 0.10.
    if (dropOver_) {
        c.setAlphaF(0.18);
    } else if (selected_) {
        c.setAlphaF(0.10);
    } else {
        c = Qt::transparent;
    }
    return c;
}

void DeviceRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background());
    p.drawRoundedRect(QRectF(rect()), 6, 6);
    // The capsule's shape is painted by the row, beneath the label that holds the white text.
    // isHidden() tells the label's own state, which update() sets from the selection.
    if (!chosen_->isHidden()) {
        p.setBrush(style::accent(styleSource_->palette()));
        const QRectF r = chosen_->geometry();
        // Half the height as radius makes the ends full half circles.
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    if (hasFocus()) {
        // A pen of 1.5 centred 1 inside the edge covers 0.25 to 1.75, so the ring is not clipped
        // by the row.
        QPen focus(style::accent(styleSource_->palette()), 1.5);
        p.setPen(focus);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

void DeviceRow::mouseReleaseEvent(QMouseEvent* e) {
    // A release can reach the row after the pointer has left it with the button held; that counts
    // as a change of mind.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) Q_EMIT clicked(peer_.key());
}

void DeviceRow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        Q_EMIT clicked(peer_.key());
        return;
    }
    // Other keys go to the base class, which leaves them to the parent widgets.
    QFrame::keyPressEvent(e);
}

void DeviceRow::dragEnterEvent(QDragEnterEvent* e) {
    // Nothing is reported for a refused drag, so the window has no reason to light the row.
    if (takeAsCopy(e)) Q_EMIT hovered(peer_.key(), true);
}

void DeviceRow::dragMoveEvent(QDragMoveEvent* e) {
    // The answer is the same all over the row, as it depends on the offered actions and the data,
    // not on the position.
    takeAsCopy(e);
}

void DeviceRow::dragLeaveEvent(QDragLeaveEvent*) {
    Q_EMIT hovered(peer_.key(), false);
}

void DeviceRow::dropEvent(QDropEvent* e) {
    // Qt sends no leave event when a drag ends in a drop, so the end of the hover is reported
    // here, even for a drop then refused.
    Q_EMIT hovered(peer_.key(), false);
    if (!takeAsCopy(e)) return;
    // Read before the signal, because a receiver may call setTakesFiles() while handling it. The
    // drop is judged by what held when it came.
    const bool takes = takesFiles_;
    Q_EMIT dropped(peer_.key(), fileUrls(e->mimeData()));
    // The files have been reported by now; this only tells the drag source that they were not
    // taken.
    if (!takes) e->ignore();
}

}  // namespace lobbit::ui
