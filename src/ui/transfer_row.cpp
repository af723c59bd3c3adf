/*
 * Builds the widgets of one transfer once, then fills them from each state passed to update. While
 * the transfer runs, the byte counts, cancel button and bar are visible; once it has ended, the
 * outcome label takes their place. A click on cancel only emits the id, and the row changes when a
 * later state arrives.
 */
#include "ui/transfer_row.hpp"

#include "ui/byte_count.hpp"
#include "ui/elided_label.hpp"
#include "ui/file_drop.hpp"
#include "ui/icons.hpp"
#include "ui/style.hpp"
#include "ui/text_button.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocument>
#include <QVBoxLayout>

namespace lobbit::ui {

using style::Font;

namespace {
constexpr int kErrorWidth = 170;  // a long error is cut here; the tooltip has it whole
constexpr int kBarSteps = 1000;   // the progress bar's resolution: a tenth of a percent
}

TransferRow::TransferRow(std::string id, QWidget* parent) : QWidget(parent), id_(std::move(id)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 2, 0, 2);
    outer->setSpacing(2);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    icon_ = new QLabel(this);
    label_ = new ElidedLabel(1, this);
    outcome_ = plainLabel({}, this);
    counts_ = plainLabel({}, this);
    cancel_ = new TextButton(QStringLiteral("Отменить"), this);
    auto* running = new QHBoxLayout();
    running->setSpacing(8);
    running->addWidget(counts_);
    running->addWidget(cancel_);
    line->addWidget(icon_);
    // The label alone stretches, so it takes the width the other parts leave.
    line->addWidget(label_, 1);
    line->addWidget(outcome_, 0);
    line->addLayout(running);
    outer->addLayout(line);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(6);
    bar_->setRange(0, kBarSteps);
    outer->addWidget(bar_);
    connect(cancel_, &QAbstractButton::clicked, this, [this] { Q_EMIT cancelRequested(id_); });
    // Styled once: the window makes its rows anew when the theme changes.
    style::apply(counts_, Font::caption, style::secondary(palette()));
    style::apply(cancel_, Font::caption, style::red(palette()));
}

// This name hides QWidget::update, so a plain repaint request must be written with the class name.
void TransferRow::update(const TransferInfo& t) {
    if (t.id != id_) return;
    // first_ lets the first state through even if it equals the default info_. Label and total are
    // compared in their own right, so a change in either is shown whatever the equality operator
    // covers.
    if (!first_ && t == info_ && t.label == info_.label && t.total == info_.total) return;
    // Worked out before info_ is overwritten, as it needs the old direction; the icon is drawn
    // again only when that changed.
    const bool directionChanged = first_ || t.incoming != info_.incoming;
    first_ = false;
    info_ = t;
    const QPalette pal = palette();
    const QFont f = font();
    if (directionChanged) {
        icon_->setPixmap(circleArrowPixmap(QFontMetrics(f).height(), devicePixelRatioF(),
                                           pal.color(QPalette::WindowText), t.incoming));
        icon_->setAccessibleName(t.incoming ? QStringLiteral("входящая") : QStringLiteral("исходящая"));
    }
    label_->setText(QString::fromStdString(t.label));
    const bool running = !t.ended();
    // The order matters: an error wins over a cancellation, and that over done.
    if (t.error) {
        style::apply(outcome_, Font::caption, style::red(pal));
        // A long error is cut, never allowed to widen the window; the whole text is the tooltip.
        const QString why = QString::fromStdString(*t.error);
        // Measured with the label's own font, so the style must be applied first.
        outcome_->setText(QFontMetrics(outcome_->font()).elidedText(why, Qt::ElideRight, kErrorWidth));
        outcome_->setToolTip(Qt::convertFromPlainText(why));  // tooltips would take HTML
    } else if (t.cancelled) {
        style::apply(outcome_, Font::caption, style::secondary(pal));
        outcome_->setText(QStringLiteral("Отменено"));
    } else if (t.done) {
        style::apply(outcome_, Font::caption, style::green(pal));
        outcome_->setText(QStringLiteral("Готово"));
    }
    outcome_->setVisible(!running);
    counts_->setVisible(running);
    cancel_->setVisible(running);
    if (running) counts_->setText(byteCount(t.sent) + QStringLiteral(" / ") + byteCount(t.total));
    // A total of 0 would divide by zero below, so such a transfer shows its counts without a bar.
    const bool bar = running && t.total >= 1;
    bar_->setVisible(bar);
    // 1500 of 6000 bytes gives step 250 of 1000. The division is done in doubles, since whole
    // numbers would give 0 until the end.
    if (bar)
        bar_->setValue(static_cast<int>(kBarSteps * static_cast<double>(t.sent) / static_cast<double>(t.total)));
    setAccessibleName(QString::fromStdString(t.label));
}

}  // namespace lobbit::ui
