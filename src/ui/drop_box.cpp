/*
 * Shows an icon with two centred texts in a dashed frame and reports files dragged over it or
 * dropped on it. Hovering only emits a signal; the frame lights up when setActive() is called.
 * Texts and their styling come through setContent(), which must follow each restyle() for the
 * lines to take the new colours.
 */
#include "ui/drop_box.hpp"

#include "ui/elided_label.hpp"
#include "ui/file_drop.hpp"
#include "ui/style.hpp"

#include <QDragEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace lobbit::ui {

namespace {
constexpr int kDropBoxHeight = 110;
}  // namespace

using style::Font;

DropBox::DropBox(QWidget* styleSource, QWidget* parent) : QFrame(parent), styleSource_(styleSource) {
    setAcceptDrops(true);
    setFixedHeight(kDropBoxHeight);
    setAccessibleName(QStringLiteral("Перетащите сюда файлы или целые каталоги"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4 + 8, 4, 4 + 8, 4);
    layout->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setAlignment(Qt::AlignCenter);
    line_ = new ElidedLabel(2, this);
    caption_ = new ElidedLabel(2, this);
    line_->setAlignment(Qt::AlignHCenter);
    caption_->setAlignment(Qt::AlignHCenter);
    // Equal stretches above and below keep the group in the middle of the fixed height, whether
    // the texts take one line or two.
    layout->addStretch(1);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addWidget(line_);
    layout->addWidget(caption_);
    layout->addStretch(1);
}

void DropBox::restyle(const QPixmap& icon) {
    icon_->setPixmap(icon);
    pendingShown_.reset();  // the lines take the new colours at the next setContent
}

void DropBox::setContent(const QString& line, const QString& caption, bool pending) {
    // An empty pendingShown_ differs from both true and false, so the first call, and the first
    // after restyle(), always styles the lines. Later calls with the same `pending` change only
    // the texts.
    if (pendingShown_ != pending) {
        pendingShown_ = pending;
        const QPalette pal = styleSource_->palette();
        // Pending content stands out: each line takes a stronger colour than in the idle look, and
        // the first also changes font.
        style::apply(line_, pending ? Font::callout : Font::body,
                     pending ? pal.color(QPalette::WindowText) : style::secondary(pal));
        style::apply(caption_, Font::caption, pending ? style::secondary(pal) : style::tertiary(pal));
    }
    line_->setText(line);
    caption_->setText(caption);
}

void DropBox::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    update();
}

void DropBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = active_ ? style::accent(palette()) : style::secondary(palette());
    if (!active_) c.setAlphaF(0.4);
    // Flat caps keep the dashes to their stated length; caps reaching 1 past each end would turn 6
    // on, 6 off into 8 on, 4 off.
    QPen pen(c, 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({3, 3});  // 6 on, 6 off at a width of 2
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The pen is 2 wide, so a path 1 inside covers exactly 0 to 2 from the edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);  // inside the edge
}

void DropBox::dragEnterEvent(QDragEnterEvent* e) {
    if (takeAsCopy(e)) Q_EMIT hovered(true);
}

void DropBox::dragMoveEvent(QDragMoveEvent* e) {
    takeAsCopy(e);  // each move proposes the source's preferred action anew
}

void DropBox::dragLeaveEvent(QDragLeaveEvent*) {
    Q_EMIT hovered(false);
}

void DropBox::dropEvent(QDropEvent* e) {
    // A drop brings no leave event, so the highlight's end is reported here first, whether or not
    // the files are taken.
    Q_EMIT hovered(false);
    if (!takeAsCopy(e)) return;
    // Kept from before the signal, whose receiver may change takesFiles_; the source's answer
    // below must match the state the drop met.
    const bool takes = takesFiles_;
    Q_EMIT dropped(fileUrls(e->mimeData()));
    if (!takes) e->ignore();
}

}  // namespace lobbit::ui
