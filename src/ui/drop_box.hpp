// The dashed drop box: files dropped here go to the chosen device, as the window decides.
#pragma once

#include <QFrame>
#include <QList>
#include <QUrl>

#include <optional>

class QLabel;

namespace lobbit::ui {

class ElidedLabel;

class DropBox : public QFrame {
    Q_OBJECT
  public:
    // `styleSource` gives the palette the lines take.
    explicit DropBox(QWidget* styleSource, QWidget* parent);
    // The icon and the lines' colours follow the theme.
    void restyle(const QPixmap& icon);
    void setContent(const QString& line, const QString& caption, bool pending);
    void setActive(bool active);
    // Whether a drop of files is taken (the drag source learns it); a refused one is still reported.
    void setTakesFiles(bool takes) { takesFiles_ = takes; }

  Q_SIGNALS:
    void hovered(bool over);
    void dropped(const QList<QUrl>& files);

  protected:
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

  private:
    QWidget* styleSource_;
    bool active_ = false;
    bool takesFiles_ = true;
    std::optional<bool> pendingShown_;  // which of the two looks the lines have
    QLabel* icon_;
    ElidedLabel* line_;
    ElidedLabel* caption_;
};

}  // namespace lobbit::ui
