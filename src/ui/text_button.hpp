// A borderless button that is only its text: no padding and no minimum width, so that it sits
// exactly where the row's spacing puts it. Focus and hover underline the text.
#pragma once

#include <QAbstractButton>

namespace lobbit::ui {

class TextButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit TextButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

  private:
    bool hovered_ = false;
};

}  // namespace lobbit::ui
