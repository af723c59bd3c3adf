// The nearby devices as a list model, one row per endpoint (PeerInfo::key(): two endpoints may
// claim one device id, and both are shown), in the order the network reports
// them. A new list is applied as the rows that went, came, moved or changed, so that views bound
// to a device keep it.
#pragma once

#include "discovery/net_event.hpp"

#include <QAbstractListModel>

#include <vector>

namespace lobbit {

class PeersModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, OsRole };

    explicit PeersModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setPeers(const std::vector<PeerInfo>& peers);
    const std::vector<PeerInfo>& peers() const { return peers_; }
    const PeerInfo* find(const std::string& key) const;

  Q_SIGNALS:
    // The number of devices changed.
    void countChanged(int count);

  private:
    int indexOf(const std::string& key, int from = 0) const;

    std::vector<PeerInfo> peers_;
};

}  // namespace lobbit
