// What screen readers see of the window where its content comes and goes.
#pragma once

#include <QWidget>

namespace lobbit::ui {

// A column of rows that come and go: the nearby devices, the recent transfers.
//
// A screen reader asks for a child by an index it counted a moment before. Qt 6.4 takes that
// index from the AT-SPI bus unchecked into a widget's list of children, so a question that
// arrived just after a row went away, or a scroll bar hid, read past the list's end and crashed
// the program. The accessible side of these lists, and of every scroll area, answers "no such
// child" instead, and counts a scroll area's bars whether shown or not, so its count holds still.
class RowList : public QWidget {
    Q_OBJECT
  public:
    explicit RowList(QWidget* parent = nullptr);
};

}  // namespace lobbit::ui
