// The transfers as a list model, one row per transfer id, the newest on top. It decides what an
// ended row is and when it goes: an ended row is removed after the removal delay, and a row the
// network has ended takes no later progress (an end supersedes what was still on its way).
#pragma once

#include "transfer/transfer_info.hpp"

#include <QAbstractListModel>

#include <chrono>
#include <functional>
#include <set>
#include <vector>

namespace lobbit {

class TransfersModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        LabelRole,
        IncomingRole,
        SentRole,
        TotalRole,
        DoneRole,
        ErrorRole,
        CancelledRole,
        EndedRole,
    };
    // How long an ended row stays in view.
    static constexpr std::chrono::milliseconds kRemovalDelay{6000};

    explicit TransfersModel(std::chrono::milliseconds removalDelay = kRemovalDelay,
                            QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<TransferInfo>& rows() const { return rows_; }
    const TransferInfo* find(const std::string& id) const;
    // The network's row: replaces the one with its id, or goes on top.
    void put(const TransferInfo& info);
    // A row of our own, on top.
    void addOnTop(TransferInfo info);
    // Changes a listed row in place; false when it is not listed.
    bool change(const std::string& id, const std::function<void(TransferInfo&)>& how);

  private:
    int indexOf(const std::string& id) const;
    void changed(int row, bool wasEnded);
    void scheduleRemoval(const std::string& id);

    std::chrono::milliseconds removalDelay_;
    std::vector<TransferInfo> rows_;
    std::set<std::string> endedByNetwork_;
};

}  // namespace lobbit
