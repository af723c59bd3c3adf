/*
 * Filters URLs down to this machine's files, and converts them to paths. Host names are compared
 * without regard to case.
 */
#include "state/local_files.hpp"

#include <QDir>
#include <QSysInfo>

namespace lobbit {

namespace {

// A file URL may name its machine; one naming another (a share, "//server/...") is not ours.
bool onThisMachine(const QUrl& url) {
    const QString host = url.host();
    return host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 ||
           host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
}

}  // namespace

QList<QUrl> localFiles(const QList<QUrl>& urls) {
    QList<QUrl> out;
    for (const auto& url : urls)
        if (url.isLocalFile() && !url.path().isEmpty() && onThisMachine(url))
            out << (url.host().isEmpty() ? url : QUrl::fromLocalFile(url.path()));
    return out;
}

std::vector<std::filesystem::path> localPaths(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> out;
    for (const auto& url : localFiles(urls)) out.emplace_back(url.toLocalFile().toStdString());
    return out;
}

QUrl argumentUrl(const QString& argument) {
    if (argument.startsWith(QStringLiteral("file:"))) return QUrl(argument);
    // AssumeLocalFile makes a relative name such as "example.com" a path even when no such file
    // exists; the default would guess a web address.
    return QUrl::fromUserInput(argument, QDir::currentPath(), QUrl::AssumeLocalFile);
}

}  // namespace lobbit
