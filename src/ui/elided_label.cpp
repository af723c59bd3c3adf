#include "ui/elided_label.hpp"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace lobbit::ui {

namespace {

// The size a label proposes before a layout has given it a width: at most the window's preferred
// width, and for several lines the height of the text wrapped a little narrower than that, so
// that a text close to the full width has its second line in the hint already.
constexpr int kHintWidth = 360;
constexpr int kHintWrapWidth = kHintWidth - 40;

bool bidiControl(char16_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
// Text from the network must not forge layout: controls and line separators become blanks
// (a line feed breaks the line where several lines are allowed), direction overrides go.
QString flattened(const QString& in, bool keepBreaks) {
    QString s;
    s.reserve(in.size());
    for (QChar c : in) {
        if (bidiControl(c.unicode())) continue;
        if (keepBreaks && c == '\n') {
            s += QChar(QChar::LineSeparator);  // what the text layout breaks on
            continue;
        }
        const auto cat = c.category();
        const bool breaks =
            cat == QChar::Other_Control || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
        s += breaks ? QChar(' ') : c;
    }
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
            QString rest = text.mid(line.textStart());
            rest.replace(QChar(QChar::LineSeparator), ' ');
            out << fm.elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        QString piece = text.mid(line.textStart(), line.textLength());
        piece.replace(QChar(QChar::LineSeparator), ' ');
        out << piece.trimmed();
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
    return {std::min(fm.horizontalAdvance(text_), kHintWidth),
            maxLines_ > 1 ? heightForWidth(kHintWrapWidth) : fm.height()};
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
        p.drawText(QRect(0, y, width(), fm.height()), alignment_ | Qt::AlignVCenter, line);
        y += fm.lineSpacing();
    }
}

void ElidedLabel::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(e);
}

}  // namespace lobbit::ui
