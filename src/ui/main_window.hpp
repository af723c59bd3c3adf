// The program's one window: header, the two switches, the drop box, nearby devices, the link
// field, recent transfers and the status line. It redraws from the application state at most
// about 30 times a second, however fast the state changes.
#pragma once

#include "state/app_state.hpp"

#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace lobbit::ui {

class DeviceRow;
class DropBox;
class ElidedLabel;
class TransferRow;

// What the user is doing in the window, kept by the window alone: the link being typed, the
// device a drag hovers and the device selected; devices are named by PeerInfo::key().
struct InteractionState {
    QString link;
    std::optional<std::string> dropPeer;
    std::optional<std::string> selectedPeer;
};

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(AppState& state, QString computerName, QWidget* parent = nullptr);

    // Closing hides the window while a panel's tray item can bring it back, and quits otherwise;
    // the tray item's owner keeps this in step with the panels that come and go.
    void setHideOnClose(bool hide) { hideOnClose_ = hide; }
    // Applies what changed now instead of at the next frame (screenshots).
    void refreshNow();

    // The content's own height, as far as the screen allows; the page scrolls past it.
    QSize sizeHint() const override;
    // The window's height follows its content, within the screen's available height; the
    // least height gives way to a smaller screen.
    void fitToContent();
    QString modeHint() const;
    QString dropHint() const;

    void sendLinkFromField();
    // A click on a device: sends the files that wait, or chooses it (again: no longer).
    void clickPeer(const std::string& key);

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
    // The files of a drop, or nothing (sending off: with its status).
    std::optional<QList<QUrl>> acceptedFiles(const QList<QUrl>& files);
    void dropOnPeer(const std::string& key, const QList<QUrl>& files);
    void dropOnBox(const QList<QUrl>& files);
    void sendFieldTo(const std::string& key);
    void setDropPeer(const std::string& key, bool over);
    std::optional<PeerInfo> peerByKey(const std::string& key) const;
    DeviceRow* makeDeviceRow(const PeerInfo& peer);
    void takeFiles();
    void refreshDevices();
    std::pair<int, int> shownDevices() const;
    bool deviceSpanCovers(int first, std::size_t size) const;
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
    std::vector<DeviceRow*> deviceRows_;  // in the model's order from deviceFirst_, each bound to its device
    int deviceFirst_ = 0;
    int devicePitch_ = 0;  // a device row's height and the space below it
    QLabel* noDevices_;
    QLineEdit* field_;
    QPushButton* clear_;
    QLabel* transfersHeading_;
    QWidget* transferList_;
    QVBoxLayout* transferLayout_;
    std::vector<TransferRow*> transferRows_;  // the newest, each bound to its transfer
    ElidedLabel* status_;
};

}  // namespace lobbit::ui
