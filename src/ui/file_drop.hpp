// What the window's drop targets share: which drops they take, and how.
#pragma once

#include <QList>
#include <QUrl>

class QDropEvent;
class QLabel;
class QMimeData;
class QString;
class QWidget;

namespace lobbit::ui {

// What a drag or a drop hands us: local files and folders only.
QList<QUrl> fileUrls(const QMimeData* mime);
// Accepts a drag or drop of files as a copy; refuses one that offers no copy or no files.
bool takeAsCopy(QDropEvent* e);
// A label that never reads its text as markup.
QLabel* plainLabel(const QString& text, QWidget* parent);

}  // namespace lobbit::ui
