// One nearby device, bound to its key (PeerInfo::key()): a drop target, a click target and the field's send
// button. It reports what the user does; the window decides what follows.
#pragma once

#include "discovery/net_event.hpp"

#include <QFrame>
#include <QList>
#include <QUrl>

class QLabel;
class QPushButton;

namespace lobbit::ui {

class ElidedLabel;

class DeviceRow : public QFrame {
    Q_OBJECT
  public:
    // `styleSource` gives the palette, font and scale the row is drawn with.
    DeviceRow(QWidget* styleSource, const PeerInfo& peer, QWidget* parent = nullptr);
    void update(const PeerInfo& peer, bool selected, bool dropOver, bool sendEnabled);
    // Named for the binding it shares with the transfer rows: the device's key.
    const std::string& id() const { return peer_.key(); }
    void setTakesFiles(bool takes) { takesFiles_ = takes; }

  Q_SIGNALS:
    // A click, Space or Enter.
    void clicked(const std::string& key);
    void sendRequested(const std::string& key);
    void hovered(const std::string& key, bool over);
    void dropped(const std::string& key, const QList<QUrl>& files);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

  private:
    void setIcon();
    // What the row is filled with: the accent, stronger under a drag than when chosen.
    QColor background() const;
    QWidget* styleSource_;
    PeerInfo peer_;
    bool selected_ = false;
    bool dropOver_ = false;
    bool takesFiles_ = true;
    QLabel* icon_;
    ElidedLabel* name_;
    ElidedLabel* subtitle_;
    QLabel* chosen_;
    QPushButton* send_;
};

}  // namespace lobbit::ui
