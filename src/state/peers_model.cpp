/*
 * Keeps a flat Qt list of devices in step with each list handed to setPeers(). That method first
 * drops the rows whose key is gone, then walks the new list, inserting, moving or updating rows.
 * Each structural edit of the vector sits between its begin and end call, so attached views can
 * follow it. data() and find() read the same vector.
 */
#include "state/peers_model.hpp"

#include <string>
#include <unordered_set>

namespace lobbit {

PeersModel::PeersModel(QObject* parent) : QAbstractListModel(parent) {}

int PeersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(peers_.size());
}

QVariant PeersModel::data(const QModelIndex& index, int role) const {
    // A stale or foreign index gives an empty value here, which keeps the row lookup below in
    // range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const PeerInfo& p = peers_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole:
            return QString::fromStdString(p.id);
        case Qt::DisplayRole:
        case NameRole:
            return QString::fromStdString(p.name);
        case OsRole:
            return QString::fromStdString(p.os);
        default:
            return {};
    }
}

QHash<int, QByteArray> PeersModel::roleNames() const {
    return {{IdRole, "id"}, {NameRole, "name"}, {OsRole, "os"}};
}

// The pointer goes into peers_, so do not keep it: the next setPeers() may shift or erase the row.
const PeerInfo* PeersModel::find(const std::string& key) const {
    const int at = indexOf(key);
    return at < 0 ? nullptr : &peers_[static_cast<std::size_t>(at)];
}

int PeersModel::indexOf(const std::string& key, int from) const {
    for (auto i = static_cast<std::size_t>(from); i < peers_.size(); ++i)
        if (peers_[i].key() == key) return static_cast<int>(i);
    return -1;
}

void PeersModel::setPeers(const std::vector<PeerInfo>& peers) {
    const auto before = peers_.size();
    std::unordered_set<std::string> kept;
    for (const auto& p : peers) kept.insert(p.key());
    // Runs from the end so that an erase shifts only rows already checked.
    for (int i = static_cast<int>(peers_.size()) - 1; i >= 0; --i) {
        if (kept.count(peers_[static_cast<std::size_t>(i)].key())) continue;
        beginRemoveRows({}, i, i);
        peers_.erase(peers_.begin() + i);
        endRemoveRows();
    }
    // Now every row is in the new list: walk it, moving, inserting or updating in place. A new
    // device is known new without a search: a crowd's list grows by hundreds at a time.
    std::unordered_set<std::string> had;
    for (const auto& p : peers_) had.insert(p.key());
    const int count = static_cast<int>(peers.size());
    for (int i = 0; i < count; ++i) {
        const PeerInfo& p = peers[static_cast<std::size_t>(i)];
        // Rows before i are settled, so the search starts at i and at is never below it.
        const int at = had.count(p.key()) ? indexOf(p.key(), i) : -1;
        if (at < 0) {
            // New devices side by side come in as one run of rows.
            int end = i + 1;
            while (end < count && !had.count(peers[static_cast<std::size_t>(end)].key())) ++end;
            beginInsertRows({}, i, end - 1);
            peers_.insert(peers_.begin() + i, peers.begin() + i, peers.begin() + end);
            endInsertRows();
            i = end - 1;
            continue;
        }
        if (at != i) {
            // The row always moves up, so i is the final position too. Rows A B C with new list C
            // A B: C moves from 2 to 0, then A and B are already in place.
            beginMoveRows({}, at, at, {}, i);
            auto moved = std::move(peers_[static_cast<std::size_t>(at)]);
            peers_.erase(peers_.begin() + at);
            peers_.insert(peers_.begin() + i, std::move(moved));
            endMoveRows();
        }
        auto& row = peers_[static_cast<std::size_t>(i)];
        if (!(row == p)) {
            row = p;
            Q_EMIT dataChanged(index(i), index(i));
        }
    }
    // One device replaced by another leaves the size equal and emits nothing here.
    if (peers_.size() != before) Q_EMIT countChanged(static_cast<int>(peers_.size()));
}

}  // namespace lobbit
