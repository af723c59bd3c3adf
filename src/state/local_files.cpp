#include "state/local_files.hpp"

#include <QDir>

namespace lobbit {

QList<QUrl> localFiles(const QList<QUrl>& urls) {
    QList<QUrl> out;
    for (const auto& url : urls)
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) out << url;
    return out;
}

std::vector<std::filesystem::path> localPaths(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> out;
    for (const auto& url : localFiles(urls)) out.emplace_back(url.toLocalFile().toStdString());
    return out;
}

QUrl argumentUrl(const QString& argument) {
    if (argument.startsWith(QStringLiteral("file:"))) return QUrl(argument);
    return QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
}

}  // namespace lobbit
