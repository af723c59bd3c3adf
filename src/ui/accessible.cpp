#include "ui/accessible.hpp"

#include <QAccessibleWidget>

#include <mutex>

namespace lobbit::ui {

namespace {

class CheckedChildren : public QAccessibleWidget {
  public:
    using QAccessibleWidget::QAccessibleWidget;
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        return QAccessibleWidget::child(index);
    }
};

// Asked for each class of an object from the most derived on; Qt's own answers come first at
// each class, and it has none for these two.
QAccessibleInterface* checkedFactory(const QString& className, QObject* object) {
    if (className != QLatin1String("QScrollArea") &&
        className != QLatin1String(RowList::staticMetaObject.className()))
        return nullptr;
    auto* widget = qobject_cast<QWidget*>(object);
    return widget ? new CheckedChildren(widget) : nullptr;
}

}  // namespace

RowList::RowList(QWidget* parent) : QWidget(parent) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(checkedFactory); });
}

}  // namespace lobbit::ui
