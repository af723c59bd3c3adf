// One transfer, bound to its id for life: direction, label, outcome or progress with "Отменить".
#pragma once

#include "transfer/transfer_info.hpp"

#include <QWidget>

class QAbstractButton;
class QLabel;
class QProgressBar;

namespace lobbit::ui {

class ElidedLabel;

class TransferRow : public QWidget {
    Q_OBJECT
  public:
    explicit TransferRow(std::string id, QWidget* parent = nullptr);
    const std::string& id() const { return id_; }
    // Shows the row's latest state; a row of another id is not taken.
    void update(const TransferInfo& t);

  Q_SIGNALS:
    void cancelRequested(const std::string& id);

  private:
    const std::string id_;
    TransferInfo info_;
    bool first_ = true;
    QLabel* icon_;
    ElidedLabel* label_;
    QLabel* outcome_;
    QLabel* counts_;
    QAbstractButton* cancel_;
    QProgressBar* bar_;
};

}  // namespace lobbit::ui
