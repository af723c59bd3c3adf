#include "ui/elided_label.hpp"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace lobbit::ui {

namespace {
// Line breaks and tabs from the network would forge layout; they become blanks.
QString flattened(QString s, bool keepBreaks) {
    for (auto& c : s)
        if (c.category() == QChar::Other_Control && !(keepBreaks && c == '\n')) c = ' ';
    return s;
}
}  // namespace

ElidedLabel::ElidedLabel(int maxLines, QWidget* parent) : QWidget(parent), maxLines_(std::max(1, maxLines)) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(maxLines_ > 1);
    setSizePolicy(sp);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

QStringList ElidedLabel::layoutLines(int width) const {
    QStringList out;
    if (width <= 0) return out;
    const QFontMetrics fm(font());
    const QString text = flattened(text_, maxLines_ > 1);
    if (maxLines_ == 1) {
        out << fm.elidedText(text, Qt::ElideRight, width);
        return out;
    }
    QTextLayout layout(text, font());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (out.size() + 1 == maxLines_) {
            out << fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

QStringList ElidedLabel::shownLines() const {
    return layoutLines(contentsRect().width());
}

int ElidedLabel::heightForWidth(int width) const {
    const int lines = std::max<int>(1, static_cast<int>(layoutLines(width).size()));
    return QFontMetrics(font()).lineSpacing() * lines;
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {std::min(fm.horizontalAdvance(text_), 360), maxLines_ > 1 ? heightForWidth(320) : fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {10, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics fm(font());
    int y = 0;
    for (const auto& line : shownLines()) {
        p.drawText(QRect(0, y, width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += fm.lineSpacing();
    }
}

void ElidedLabel::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(e);
}

}  // namespace lobbit::ui
