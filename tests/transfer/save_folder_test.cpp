/*
 * Checks how a path named by a sender becomes a new file below the save folder. The path is
 * bounded and split into plain components, its folders are opened or made one below the other, and
 * a taken name gets a numbered suffix. createQuickly handles the cheap case and otherwise leaves
 * the file to create, and both share the state of one SaveFolder. After a reception,
 * checkStillThere compares the open file with what now stands at its path. The fixture's tests
 * work on a real temporary directory, so links, modes and races are those of the file system.
 */
#include "transfer/save_folder.hpp"
#include "connection/errors.hpp"
#include "connection/proto_err.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace lobbit {
namespace {

namespace fs = std::filesystem;

// Dots are dropped, not resolved: "../../etc/x" becomes etc/x below the save folder, and ".."
// takes no earlier component away. When nothing is left the name is "file", so the result is never
// empty in these cases. A zero byte turns into "_", and "..." is an ordinary name.
TEST(SafeComponents, OnlyNamesInsideTheFolderSurvive) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"../../etc/x", {"etc", "x"}},
        {"/abs/y", {"abs", "y"}},
        {"a/./b", {"a", "b"}},
        {"", {"file"}},
        {"/", {"file"}},
        {".", {"file"}},
        {"..", {"file"}},
        {"a//b/", {"a", "b"}},
        {std::string("n\0ul", 4), {"n_ul"}},
        {"...", {"..."}},
    };
    for (const auto& c : cases) EXPECT_EQ(safeComponents(c.in), c.out) << c.in;
}

// The suffix goes before the last dot, so archive.tar.gz gives archive.tar-1.gz. A dot that opens
// or closes the name starts no extension, hence .profile-1 and end.-3.
TEST(SuffixedName, BeforeTheExtension) {
    struct Case {
        const char* name;
        int i;
        const char* out;
    };
    const Case cases[] = {
        {"a.txt", 1, "a-1.txt"},   {"a.txt", 2, "a-2.txt"},       {"archive.tar.gz", 1, "archive.tar-1.gz"},
        {"README", 1, "README-1"}, {".profile", 1, ".profile-1"}, {"end.", 3, "end.-3"}};
    for (const auto& c : cases) EXPECT_EQ(suffixedName(c.name, c.i), c.out) << c.name;
}

TEST(SuffixedName, ANameTheSuffixWouldPushPastTheLimitIsShortenedBeforeItsExtension) {
    const std::string longStem(251, 's');
    const std::string cyrillic = std::string(250, 'k') + "ж";  // 252 bytes, the letter at the cut
    struct Case {
        std::string name;
        int i;
        std::string out;
    };
    // With ".txt" and "-1" there is room for 255 - 4 - 2 = 249 bytes of stem, and "-10" takes one
    // more. In the Cyrillic case 255 - 3 - 2 leaves 250 bytes, so the two-byte letter goes as a
    // whole. An extension that fills almost the whole name is not preserved: the end is cut and
    // the suffix comes last.
    const Case cases[] = {
        {longStem + ".txt", 1, std::string(249, 's') + "-1.txt"},
        {longStem + ".txt", 10, std::string(248, 's') + "-10.txt"},
        {cyrillic + ".gz", 1, std::string(250, 'k') + "-1.gz"},
        {std::string(255, 'x'), 1, std::string(253, 'x') + "-1"},
        {"a." + std::string(253, 'e'), 1, ("a." + std::string(251, 'e')) + "-1"},
        {std::string(249, 'a') + ".txt", 1, std::string(249, 'a') + "-1.txt"},  // fits as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suffixedName(c.name, c.i), c.out) << c.name.size();
        EXPECT_LE(suffixedName(c.name, c.i).size(), kMaxNameBytes);
    }
}

TEST(ReceivedPath, LengthAndDepthAreBounded) {
    // Builds a path with the given number of folders and a file "f" below them, so deep(64) has 65
    // components.
    auto deep = [](std::size_t folders) {
        std::string p;
        for (std::size_t i = 0; i < folders; ++i) p += "d/";
        return p + "f";
    };
    const std::string part(255, 'p');
    std::string long4096, long4097;
    // Sixteen parts of 255 bytes and 15 slashes make 4080 + 15 = 4095, and the "q" brings it to
    // the limit of 4096.
    for (int i = 0; i < 16; ++i) long4096 += (i ? "/" : "") + part;  // 4095 bytes
    long4096 += "q";
    long4097 = long4096 + "q";
    struct Case {
        std::string path;
        const char* error;  // nullptr: accepted
    };
    // Length and depth are measured on what remains after cleaning. Extra slashes and dots around
    // a path of 4096 bytes therefore do not push it over.
    const Case cases[] = {
        {deep(64), nullptr},
        {deep(65), "Ошибка протокола: путь глубже 64 папок"},
        {"../" + deep(64), nullptr},  // what is dropped does not count
        {long4096, nullptr},
        {long4097, "Ошибка протокола: путь длиннее 4096 байт"},
        {"//" + long4096 + "/./", nullptr},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(checkReceivedPath(c.path)) << c.path.size();
            continue;
        }
        try {
            checkReceivedPath(c.path);
            ADD_FAILURE() << "accepted " << c.path.size();
        } catch (const ProtoErr& e) {
            EXPECT_EQ(e.description(), c.error);
        }
    }
}

TEST(FolderCount, EachFolderOfTheListCountsOnce) {
    // Every folder name holds both i and its depth, so two calls with different i have no folder
    // in common.
    auto deepUnique = [](int i, int depth) {
        std::string p;
        for (int d = 0; d < depth; ++d) p += "u" + std::to_string(i) + "_" + std::to_string(d) + "/";
        return p + "f";
    };
    FolderCount shared;
    // Here ".." is dropped and does not undo "c", so the folders are a, a/b and a/b/c. Counting
    // them anew for each file would pass the limit long before the loop ends.
    for (int i = 0; i < 50000; ++i) shared.add("a/b/./c//../f" + std::to_string(i));  // three folders
    shared.add("loose-file");
    FolderCount atBound;
    // 10000 / 10 = 1000 paths with 10 new folders each fill the limit exactly, which is still
    // accepted.
    for (int i = 0; i < int(kMaxFolders) / 10; ++i) atBound.add(deepUnique(i, 10));
    FolderCount past = atBound;
    try {
        // The index -1 was not used by the loop, so this adds one new folder, number 10001.
        past.add(deepUnique(-1, 1));
        ADD_FAILURE() << "one folder past the bound was accepted";
    } catch (const ProtoErr& e) {
        EXPECT_EQ(e.description(), "Ошибка протокола: в списке больше 10000 папок");
    }
}

// The root is only named here and not created, so tests that do not make it themselves also cover
// its creation by SaveFolder.
class SaveFolderTest : public ::testing::Test {
  protected:
    test::TempDir tmp;
    fs::path root = tmp / "Lobbit";

    // Writes through the descriptor that create returned and hands back the path it chose, which
    // may differ from the name asked for.
    fs::path save(SaveFolder& folder, const std::string& name, const std::string& content = "x") {
        auto created = folder.create(name);
        EXPECT_EQ(::write(created.fd.get(), content.data(), content.size()), ssize_t(content.size()));
        return created.path;
    }
};

TEST_F(SaveFolderTest, CollisionsGetSuffixesAndFoldersAreReused) {
    SaveFolder folder(root);
    EXPECT_EQ(save(folder, "a.txt"), root / "a.txt");
    EXPECT_EQ(save(folder, "a.txt"), root / "a-1.txt");
    EXPECT_EQ(save(folder, "../a.txt"), root / "a-2.txt");
    EXPECT_EQ(save(folder, "archive.tar.gz"), root / "archive.tar.gz");
    EXPECT_EQ(save(folder, "archive.tar.gz"), root / "archive.tar-1.gz");
    EXPECT_EQ(save(folder, "README"), root / "README");
    EXPECT_EQ(save(folder, "README"), root / "README-1");
    // A second reception into an existing folder: its files go in, only clashing names change.
    EXPECT_EQ(save(folder, "Photos/a.jpg", "old"), root / "Photos/a.jpg");
    // A new object knows nothing of the names used before, so a-1.jpg can only come from what it
    // finds on disk.
    SaveFolder again(root);
    EXPECT_EQ(save(again, "Photos/a.jpg", "new"), root / "Photos/a-1.jpg");
    EXPECT_EQ(save(again, "Photos/2023/b.jpg"), root / "Photos/2023/b.jpg");
    EXPECT_EQ(test::readFile(root / "Photos/a.jpg"), "old");
    // A folder in the way of a file name counts as taken.
    fs::create_directories(root / "taken");
    EXPECT_EQ(save(again, "taken"), root / "taken-1");
}

// createQuickly gives a file only if the folder is the one already open and the name is free, and
// otherwise an empty result that leaves the work to create.
TEST_F(SaveFolderTest, OnlyTheCheapCaseIsCreatedQuickly) {
    SaveFolder folder(root);
    struct Step {
        const char* name;
        bool quick;  // else left to create()
    };
    const Step steps[] = {
        {"a/x", false},                  // the save folder and "a" are not open yet
        {"a/y", true},                   // same folder, free name
        {"b/z", false},                  // another folder
        {"b/w", true},  {"b/w", false},  // taken: a free name must be searched for
        {"b/v", false},                  // once names collided, the suffix memory is consulted
    };
    for (const auto& step : steps) {
        auto quick = folder.createQuickly(step.name);
        EXPECT_EQ(quick.has_value(), step.quick) << step.name;
        // Each refused step is carried out by create, because the next step builds on it: "a/y" is
        // quick only once "a/x" has opened the folder "a".
        if (!quick) folder.create(step.name);
    }
    EXPECT_TRUE(fs::exists(root / "b/w-1"));
    // A path past the length limit throws here as well and is not passed on as an ordinary
    // refusal.
    EXPECT_THROW(folder.createQuickly(std::string(5000, 'p')), ProtoErr);
}

// The numbers must run on without gaps from 1 to 2000, although the first file was made by another
// object. A different name in the same folder starts afresh without a suffix.
TEST_F(SaveFolderTest, ManyFilesOfOneNameTakeTheNextFreeSuffix) {
    SaveFolder first(root);
    save(first, "same/a.txt");
    SaveFolder folder(root);
    for (int i = 1; i <= 2000; ++i)
        ASSERT_EQ(save(folder, "same/a.txt"), root / ("same/a-" + std::to_string(i) + ".txt"));
    EXPECT_EQ(save(folder, "same/b.txt"), root / "same/b.txt");
}

TEST_F(SaveFolderTest, LinksInsideTheFolderAreNeverFollowed) {
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", root / "escape");
    // The target does not exist. A plain creating open would follow this link and make the file
    // outside, so the link has to count as a taken name.
    fs::create_symlink(tmp / "outside" / "target.txt", root / "file-link.txt");
    SaveFolder folder(root);
    // A link in place of a folder is an error, while a link in place of a file just leads to the
    // next suffix.
    EXPECT_THROW(save(folder, "escape/x.txt"), std::system_error);
    EXPECT_EQ(save(folder, "file-link.txt"), root / "file-link-1.txt");
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST_F(SaveFolderTest, WhatStandsInTheWayOfAFolderIsNamed) {
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", root / "to-folder");
    fs::create_symlink(tmp / "nowhere", root / "dangling");
    test::writeFile(root / "plain", "x");
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"to-folder/x.txt", "на пути символическая ссылка: to-folder"},
        {"dangling/x.txt", "на пути символическая ссылка: dangling"},
        {"plain/x.txt", "на пути стоит файл, а не папка: plain"},
    };
    for (const auto& c : cases) {
        // A new object for each case, so that no folder opened or refused earlier affects the
        // result.
        SaveFolder folder(root);
        try {
            save(folder, c.name);
            ADD_FAILURE() << c.name << " was saved";
        } catch (const std::system_error& e) {
            // The text names the obstacle relative to the save folder, without the file that was
            // to go below it.
            EXPECT_EQ(describe(e), c.text);
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

// The two objects share no memory, so only the file system can settle who gets a name. Looking for
// a free name and creating it later would let both take the same one; 200 different paths show
// that this does not happen.
TEST_F(SaveFolderTest, TwoReceptionsAtOnceNeverShareAFile) {
    std::vector<fs::path> got[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            // Each thread fills its own vector, so no lock is needed, and the vectors are read
            // after both joins.
            SaveFolder folder(root);
            for (int i = 0; i < 100; ++i) got[t].push_back(folder.create("same/a.txt").path);
        });
    for (auto& th : threads) th.join();
    std::set<fs::path> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    EXPECT_EQ(all.size(), 200u);
}

TEST_F(SaveFolderTest, ReadOnlyFolderFailsWithAnError) {
    // Permission bits do not hold back root, so the expected failure would not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
    // Constructing the object on such a folder must not throw; the error belongs to create.
    SaveFolder folder(root);
    EXPECT_THROW(folder.create("a.txt"), std::system_error);
    fs::permissions(root, fs::perms::owner_all);
}

TEST_F(SaveFolderTest, TheSaveFolderAndTheFoldersAboveItHaveTheirModesWhateverTheUmask) {
    // With a usual mask of 022 a folder made with 0777 would also end up as 0755 and the test
    // could not tell. The mask belongs to the whole process, so it is put back afterwards.
    const mode_t before = ::umask(0);
    const fs::path downloads = tmp / "home/Downloads";
    {
        SaveFolder folder(downloads / "Lobbit");
        save(folder, "sub/x");
    }
    ::umask(before);
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(tmp / "home"), 0755u);
    EXPECT_EQ(modeOf(downloads), 0755u);
    // Just the save folder itself is closed to others. That also keeps them from reaching the 0755
    // folders and 0644 files below it by path.
    EXPECT_EQ(modeOf(downloads / "Lobbit"), 0700u);
    EXPECT_EQ(modeOf(downloads / "Lobbit/sub"), 0755u);
    EXPECT_EQ(modeOf(downloads / "Lobbit/sub/x"), 0644u);
}

// A file that was removed or renamed can still be written through its open descriptor without an
// error, so a finished write does not prove that the file is at its path.
TEST_F(SaveFolderTest, AFileNoLongerAtItsPathIsNotTakenForSaved) {
    SaveFolder folder(root);
    auto kept = folder.create("a/kept.bin");
    EXPECT_NO_THROW(SaveFolder::checkStillThere(kept));
    auto removed = folder.create("a/removed.bin");
    auto moved = folder.create("b/moved.bin");
    fs::remove(root / "a/removed.bin");
    // Renaming the parent leaves the file whole under c/moved.bin, but not at the path that would
    // be reported as saved.
    fs::rename(root / "b", root / "c");
    for (const auto* file : {&removed, &moved}) {
        try {
            SaveFolder::checkStillThere(*file);
            ADD_FAILURE() << file->path;
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), "файл удалён или перемещён до конца приёма: " + file->path.string());
        }
    }
    // The same file passed the check above, so the answer has to come from the disk on each call.
    fs::remove_all(root);
    EXPECT_THROW(SaveFolder::checkStillThere(kept), std::runtime_error);
}

TEST(DefaultSaveFolder, FollowsTheXdgDownloadFolder) {
    test::TempDir home;
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(defaultSaveFolder(), home / "Downloads/Lobbit");
    test::writeFile(home / ".config/user-dirs.dirs",
                    "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
    EXPECT_EQ(defaultSaveFolder(), home / "Загрузки/Lobbit");
    // A download folder equal to the home folder itself counts as not set, so the result falls
    // back to Downloads.
    test::writeFile(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(defaultSaveFolder(), home / "Downloads/Lobbit");
    ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace lobbit
