#include "ui/file_drop.hpp"

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>

namespace lobbit::ui {

QList<QUrl> fileUrls(const QMimeData* mime) {
    QList<QUrl> out;
    if (!mime || !mime->hasUrls()) return out;
    for (const auto& url : mime->urls())
        if (url.isLocalFile()) out << url;
    return out;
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
