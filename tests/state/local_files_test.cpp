// Which of the URLs handed in from outside count as files of this machine, and how the
// desktop program reads its arguments.
#include "state/local_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QDir>

namespace lobbit {
namespace {

// One table feeds both functions: localFiles must return the kept URLs in input order, and
// localPaths the same three entries as decoded filesystem paths.
TEST(LocalFilesTest, KeepsOnlyFilesOfThisMachineInOrder) {
    struct Case {
        const char* url;
        bool kept;
    };
    const Case cases[] = {
        {"file:///home/anna/a.txt", true},          {"file:///home/anna/Фото%20лета/", true},
        {"https://example.org/file.zip", false},    {"sftp://host/home/anna/a.txt", false},
        {"smb://server/share/b.txt", false},        {"mailto:anna@example.org", false},
        {"file://server/share/c.txt", false},  // another machine's file
        {"file://localhost/home/anna/d.txt", true}, {"file:", false},
        {"/home/anna/relative-looking.txt", false},  // no scheme: not a URL of a file
    };
    QList<QUrl> all, expected;
    for (const auto& c : cases) {
        all << QUrl(QString::fromUtf8(c.url));
        if (c.kept) expected << QUrl::fromLocalFile(all.back().path());
    }
    EXPECT_EQ(localFiles(all), expected);
    const auto paths = localPaths(all);
    // Fatal on purpose, since the lines below index three elements.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], std::filesystem::path("/home/anna/a.txt"));
    EXPECT_EQ(paths[1], std::filesystem::path("/home/anna/Фото лета/"));
    EXPECT_EQ(paths[2], std::filesystem::path("/home/anna/d.txt"));
}

TEST(LocalFilesTest, ArgumentsArePathsOrFileUrls) {
    test::TempDir tmp;
    const QString here = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(tmp.path().string())));
    // Read back rather than taken from tmp: the system reports the directory with symbolic links
    // resolved, which may be spelled differently from the path that was set.
    const QString base = QDir::currentPath();
    struct Case {
        QString argument;
        QUrl url;
    };
    const Case cases[] = {
        {QStringLiteral("a.txt"), QUrl::fromLocalFile(base + QStringLiteral("/a.txt"))},
        {QStringLiteral("папка/б в.txt"), QUrl::fromLocalFile(base + QStringLiteral("/папка/б в.txt"))},
        {QStringLiteral("/etc/hostname"), QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))},
        {QStringLiteral("file:///tmp/x%20y"), QUrl::fromLocalFile(QStringLiteral("/tmp/x y"))},
        {QStringLiteral("https://example.org/file.zip"),
         QUrl(QStringLiteral("https://example.org/file.zip"))},
    };
    // A relative argument is joined to the current directory, a file URL is decoded (%20 becomes a
    // space), and a web URL passes through unchanged, as argumentUrl does no filtering. EXPECT
    // rather than ASSERT lets a mismatch still reach the restore below.
    for (const auto& c : cases) EXPECT_EQ(argumentUrl(c.argument), c.url) << c.argument.toStdString();
    // The current directory belongs to the whole process, so later tests would otherwise start in
    // this test's folder.
    QDir::setCurrent(here);
}

}  // namespace
}  // namespace lobbit
