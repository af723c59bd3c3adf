/*
 * Checks how the paths a user picks become the flat list of files to send, each with a relative
 * path and a size. Folders are walked down to their visible regular files, while entries given
 * directly are treated more leniently. The tests build small trees in a temporary directory and
 * compare the resulting pairs through the fixture.
 */
#include "transfer/send_item.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace lobbit {
namespace {

namespace fs = std::filesystem;

class ExpandSendTest : public ::testing::Test {
  protected:
    test::TempDir tmp;
    // Sorted, because the order in which a directory lists its entries is not fixed.
    std::vector<std::pair<std::string, std::int64_t>> relsOf(const std::vector<fs::path>& urls) {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& item : expandSend(urls)) out.emplace_back(item.rel, item.size);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ExpandSendTest, FoldersBecomeTheirVisibleRegularFiles) {
    test::writeFile(tmp / "Photos/a.jpg", "aaa");
    test::writeFile(tmp / "Photos/2023/b.jpg", "bb");
    test::writeFile(tmp / "Photos/.cache/c.jpg", "c");
    test::writeFile(tmp / "Photos/.git/objects/x", "x");
    test::writeFile(tmp / "Photos/2023/.hidden", "h");
    test::writeFile(tmp / "Photos/empty.txt", "");
    fs::create_directories(tmp / "Photos/emptydir");
    fs::create_symlink(tmp / "Photos/a.jpg", tmp / "Photos/link.jpg");
    ::mkfifo((tmp / "Photos/pipe").c_str(), 0600);
    using V = std::vector<std::pair<std::string, std::int64_t>>;
    // Relative paths begin with the name of the chosen folder. Hidden entries, the link, the pipe
    // and the empty folder add nothing, while an empty file stays with size 0.
    EXPECT_EQ(relsOf({tmp / "Photos"}),
              (V{{"Photos/2023/b.jpg", 2}, {"Photos/a.jpg", 3}, {"Photos/empty.txt", 0}}));
    // A trailing slash gives a path an empty last component, which must not cost the folder its
    // name.
    EXPECT_EQ(relsOf({tmp / "Photos/"}), relsOf({tmp / "Photos"}));
}

TEST_F(ExpandSendTest, DirectEntriesMissingOnesAndDuplicates) {
    test::writeFile(tmp / "report.pdf", "12345");
    test::writeFile(tmp / ".hidden-dir/inner.txt", "i");
    test::writeFile(tmp / ".hidden-dir/.deeper", "d");
    fs::create_symlink(tmp / "report.pdf", tmp / "link.pdf");
    test::writeFile(tmp / "only-hidden/.x", "x");
    using V = std::vector<std::pair<std::string, std::int64_t>>;
    // A missing path is skipped without an error, and a file given twice is listed twice.
    EXPECT_EQ(relsOf({tmp / "report.pdf", tmp / "gone.txt", tmp / "report.pdf"}),
              (V{{"report.pdf", 5}, {"report.pdf", 5}}));
    EXPECT_EQ(relsOf({tmp / "link.pdf"}), (V{{"link.pdf", 5}}));  // followed when given directly
    // A hidden folder is entered when it is chosen directly, but hidden names inside it are still
    // left out.
    EXPECT_EQ(relsOf({tmp / ".hidden-dir"}), (V{{".hidden-dir/inner.txt", 1}}));
    EXPECT_TRUE(relsOf({tmp / "only-hidden", tmp / "nothing"}).empty());
}

}  // namespace
}  // namespace lobbit
