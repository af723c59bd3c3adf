#include "ui/file_drop.hpp"

#include "state/local_files.hpp"

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>

namespace lobbit::ui {

QList<QUrl> fileUrls(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return {};
    return localFiles(mime->urls());
}

// A drop is always a copy: a source told that its files were moved may delete the originals.
bool takeAsCopy(QDropEvent* e) {
    if (!(e->possibleActions() & Qt::CopyAction) || fileUrls(e->mimeData()).isEmpty()) {
        e->ignore();
        return false;
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    return true;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace lobbit::ui
