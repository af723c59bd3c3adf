// The program's one window: header, the two switches, the drop box, nearby devices, the link
// field, recent transfers and the status line. It redraws from the application state at most
// about 30 times a second, however fast the state changes.
#pragma once

#include "state/app_state.hpp"

#include <QFrame>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace lobbit::ui {

class DeviceRow;
class DropBox;
class ElidedLabel;
class TransferRow;

// What the user is doing in the window, kept by the window alone: the link being typed, where a
// drag hovers (a device or the drop box) and the device selected; devices are named by
// PeerInfo::key().
struct InteractionState {
    QString link;
    std::optional<std::string> dropPeer;
    bool dropBoxActive = false;
    std::optional<std::string> selectedPeer;
};

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(AppState& state, QString computerName, QWidget* parent = nullptr);

    // Closing hides the window while a panel's tray item can bring it back, and quits otherwise;
    // the tray item's owner keeps this in step with the panels that come and go.
    void setHideOnClose(bool hide) { hideOnClose_ = hide; }
    // Applies what changed now instead of at the next frame (tests, screenshots).
    void refreshNow();

    const InteractionState& form() const { return form_; }
    // The content's own height, as far as the screen allows; the page scrolls past it.
    QSize sizeHint() const override;
    // The window's height follows its content, within the screen's available height; the
    // least height gives way to a smaller screen.
    void fitToContent();
    QString modeHint() const;
    QString dropHint() const;

    // What a drag or a drop hands us: local files and folders only.
    static QList<QUrl> fileUrls(const QMimeData* mime);
    bool handleDrop(const PeerInfo& peer, const QMimeData* mime);
    bool handleDropBox(const QMimeData* mime);
    void sendLinkFromField();
    void clickPeer(const std::string& key);
    void sendFieldTo(const std::string& key);
    void setDropPeer(const std::string& key, bool over);
    void setDropBoxActive(bool over);

  protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    void scheduleRefresh();
    int naturalHeight(int width) const;
    int typicalRowsWidth();
    int availableHeight() const;
    void refresh();
    void restyle();
    std::optional<PeerInfo> defaultTarget() const;
    // The local files a drop carries, or nothing (sending off: with its status).
    std::optional<QList<QUrl>> acceptedFiles(const QMimeData* mime);
    std::optional<PeerInfo> peerByKey(const std::string& key) const;
    void refreshDevices();
    void refreshTransfers();
    void refreshDropBox();

    AppState& state_;
    InteractionState form_;
    QString computerName_;
    bool hideOnClose_ = false;
    int fittedNatural_ = -1;
    int preferredWidth_ = 360;
    bool screenWatched_ = false;
    QScrollArea* page_;
    QTimer* frame_;

    QLabel* headerIcon_;
    QLabel* title_;
    ElidedLabel* nameLabel_;
    QCheckBox* receiveSwitch_;
    QCheckBox* sendSwitch_;
    ElidedLabel* modeHintLabel_;
    DropBox* dropBox_;
    QLabel* devicesHeading_;
    QLabel* devicesCaption_;
    QScrollArea* deviceScroll_;
    QWidget* deviceList_;
    QVBoxLayout* deviceLayout_;
    std::vector<DeviceRow*> deviceRows_;
    QLabel* noDevices_;
    QLineEdit* field_;
    QPushButton* clear_;
    QLabel* transfersHeading_;
    QWidget* transferList_;
    QVBoxLayout* transferLayout_;
    std::vector<TransferRow*> transferRows_;
    ElidedLabel* status_;
};

// The dashed drop box.
class DropBox : public QFrame {
    Q_OBJECT
  public:
    explicit DropBox(MainWindow* window);
    // The icon and the lines' colours follow the theme.
    void restyle(const QPixmap& icon);
    void setContent(const QString& line, const QString& caption, bool pending);
    void setActive(bool active);
    QString lineText() const;
    QString captionText() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

  private:
    MainWindow* window_;
    bool active_ = false;
    std::optional<bool> pendingShown_;  // which of the two looks the lines have
    QLabel* icon_;
    ElidedLabel* line_;
    ElidedLabel* caption_;
};

// One nearby device: drop target, click target and the field's send button.
class DeviceRow : public QFrame {
    Q_OBJECT
  public:
    DeviceRow(MainWindow* window, const PeerInfo& peer);
    void update(const PeerInfo& peer, bool selected, bool dropOver, bool sendEnabled);
    const PeerInfo& peer() const { return peer_; }
    QPushButton* sendButton() const { return send_; }
    bool selectedShown() const;
    QColor background() const;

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
    MainWindow* window_;
    PeerInfo peer_;
    bool selected_ = false;
    bool dropOver_ = false;
    QLabel* icon_;
    ElidedLabel* name_;
    ElidedLabel* subtitle_;
    QLabel* chosen_;
    QPushButton* send_;
};

// One transfer: direction, label, outcome or progress with "Отменить".
class TransferRow : public QWidget {
    Q_OBJECT
  public:
    explicit TransferRow(AppState& state);
    void update(const TransferInfo& t);
    const TransferInfo& info() const { return info_; }
    QString outcomeText() const;
    QAbstractButton* cancelButton() const { return cancel_; }
    bool barShown() const;

  private:
    AppState& state_;
    TransferInfo info_;
    bool first_ = true;
    QLabel* icon_;
    ElidedLabel* label_;
    QLabel* outcome_;
    QLabel* counts_;
    QAbstractButton* cancel_;
    QProgressBar* bar_;
};

// Sizes in file-size style, one rendering for both numbers of a row.
QString byteCount(std::int64_t bytes);

}  // namespace lobbit::ui
