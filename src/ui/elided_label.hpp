// Text that is only ever plain (a stranger's "<img src=…>" stays literal) and never widens its
// window: it wraps to at most `maxLines` lines and the last one ends in "…" when cut.
#pragma once

#include <QWidget>

namespace lobbit::ui {

class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(int maxLines = 1, QWidget* parent = nullptr);
    void setText(const QString& text);
    void setAlignment(Qt::Alignment a) {
        alignment_ = a;
        update();
    }
    const QString& text() const { return text_; }
    // What is on screen, for tests: the lines after wrapping and eliding.
    QStringList shownLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

  private:
    QStringList layoutLines(int width) const;
    QString text_;
    int maxLines_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace lobbit::ui
