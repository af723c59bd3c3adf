// Which of the URLs handed to the program are files and folders of this machine: the one filter
// for everything that comes from outside (drops, the session bus, the program's arguments).
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <vector>

namespace lobbit {

// The local files and folders among `urls`, in their order (without a host name, where one
// named this machine); web links, other schemes and files of other machines are left out.
QList<QUrl> localFiles(const QList<QUrl>& urls);
// The same, as paths.
std::vector<std::filesystem::path> localPaths(const QList<QUrl>& urls);
// A command-line argument as a URL: a "file:" URL as written, anything else a path, relative
// ones from the current folder.
QUrl argumentUrl(const QString& argument);

}  // namespace lobbit
