/*
 * Holds transfer rows for Qt views and takes ended ones away after a delay. put() brings the
 * network's state and change() edits a row locally; both overwrite the row and then pass through
 * changed(), which notifies views and may start a removal timer. The set endedByNetwork_ tells the
 * network's ends from local ones: only the former block later progress.
 */
#include "state/transfers_model.hpp"

#include <QTimer>

namespace lobbit {

TransfersModel::TransfersModel(std::chrono::milliseconds removalDelay, QObject* parent)
    : QAbstractListModel(parent), removalDelay_(removalDelay) {}

int TransfersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TransfersModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const TransferInfo& t = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole:
            return QString::fromStdString(t.id);
        case Qt::DisplayRole:
        case LabelRole:
            return QString::fromStdString(t.label);
        case IncomingRole:
            return t.incoming;
        case SentRole:
            return QVariant::fromValue<qint64>(t.sent);
        case TotalRole:
            return QVariant::fromValue<qint64>(t.total);
        case DoneRole:
            return t.done;
        case ErrorRole:
            // No error gives an invalid value, which a view can tell from an error with empty
            // text.
            return t.error ? QVariant(QString::fromStdString(*t.error)) : QVariant();
        case CancelledRole:
            return t.cancelled;
        case EndedRole:
            return t.ended();
        default:
            return {};
    }
}

QHash<int, QByteArray> TransfersModel::roleNames() const {
    return {{IdRole, "id"},       {LabelRole, "label"},         {IncomingRole, "incoming"},
            {SentRole, "sent"},   {TotalRole, "total"},         {DoneRole, "done"},
            {ErrorRole, "error"}, {CancelledRole, "cancelled"}, {EndedRole, "ended"}};
}

int TransfersModel::indexOf(const std::string& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == id) return static_cast<int>(i);
    return -1;
}

const TransferInfo* TransfersModel::find(const std::string& id) const {
    const int at = indexOf(id);
    return at < 0 ? nullptr : &rows_[static_cast<std::size_t>(at)];
}

void TransfersModel::put(const TransferInfo& info) {
    // Recorded before changed() runs, because changed() consults this set.
    if (info.ended()) endedByNetwork_.insert(info.id);
    const int at = indexOf(info.id);
    if (at < 0) {
        addOnTop(info);
        return;
    }
    // Progress that was on its way when the network ended the row is stale.
    if (!info.ended() && endedByNetwork_.count(info.id)) return;
    auto& row = rows_[static_cast<std::size_t>(at)];
    // Must be read before the assignment, which overwrites the old state.
    const bool wasEnded = row.ended();
    row = info;
    changed(at, wasEnded);
}

// Does not look for a row with the same id; put() does so before calling it.
void TransfersModel::addOnTop(TransferInfo info) {
    beginInsertRows({}, 0, 0);
    rows_.insert(rows_.begin(), std::move(info));
    endInsertRows();
    if (rows_.front().ended()) scheduleRemoval(rows_.front().id);
}

// The callback edits the row through a reference into rows_, so it must not add or remove rows. An
// end set here is not entered in endedByNetwork_, so a later unfinished put() can still replace
// it.
bool TransfersModel::change(const std::string& id, const std::function<void(TransferInfo&)>& how) {
    const int at = indexOf(id);
    if (at < 0) return false;
    auto& row = rows_[static_cast<std::size_t>(at)];
    const bool wasEnded = row.ended();
    how(row);
    changed(at, wasEnded);
    return true;
}

void TransfersModel::changed(int row, bool wasEnded) {
    // No roles are named, so views treat every role of the row as changed.
    Q_EMIT dataChanged(index(row), index(row));
    const auto& t = rows_[static_cast<std::size_t>(row)];
    // Each end counts from itself: a row the network ends after our cancel stays its full time.
    if (t.ended() && (!wasEnded || endedByNetwork_.count(t.id))) scheduleRemoval(t.id);
}

// The timer keeps a copy of the id, not the row number: a transfer added on top meanwhile turns
// row 0 into row 1. With this as context, the callback is dropped if the model is destroyed first.
void TransfersModel::scheduleRemoval(const std::string& id) {
    QTimer::singleShot(removalDelay_, this, [this, id] {
        const int at = indexOf(id);
        // A row revived since (the network's row replacing our mark) stays.
        if (at < 0 || !rows_[static_cast<std::size_t>(at)].ended()) return;
        beginRemoveRows({}, at, at);
        rows_.erase(rows_.begin() + at);
        endRemoveRows();
        // Forgotten together with the row, so the set does not grow and a later transfer with this
        // id can report progress.
        endedByNetwork_.erase(id);
    });
}

}  // namespace lobbit
