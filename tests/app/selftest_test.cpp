/*
 * Checks how a self-test run is judged and how the received file is located, using real files in a
 * temporary directory. The verdict compares the saved copy with the bytes sent, prints one line
 * and returns an exit status; the files are removed on a match and kept on a mismatch. The search
 * prefers a reported path that exists and otherwise picks among matching names in the directory.
 */
#include "selftest.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace lobbit {
namespace {

namespace fs = std::filesystem;

TEST(SelfTestVerdict, TruncatedCopyFailsAndKeepsBothFiles) {
    test::TempDir tmp;
    const std::string sent = test::patterned(300000);
    test::writeFile(tmp / "orig.bin", sent);
    // One byte short of the 300000 sent, so both sizes appear in the message.
    test::writeFile(tmp / "copy.bin", sent.substr(0, 299999));
    // Capturing has to start before the verdict prints.
    testing::internal::CaptureStdout();
    int status =
        selftest::verdict(tmp / "copy.bin", std::vector<char>(sent.begin(), sent.end()), tmp / "orig.bin");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FAIL: содержимое не совпало (299999 != 300000)\n");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(fs::exists(tmp / "orig.bin"));
    EXPECT_TRUE(fs::exists(tmp / "copy.bin"));
}

TEST(SelfTestVerdict, EqualCopyPassesAndCleansUp) {
    test::TempDir tmp;
    const std::string sent = test::patterned(300000);
    test::writeFile(tmp / "orig.bin", sent);
    test::writeFile(tmp / "copy.bin", sent);
    testing::internal::CaptureStdout();
    int status =
        selftest::verdict(tmp / "copy.bin", std::vector<char>(sent.begin(), sent.end()), tmp / "orig.bin");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PASS: приём и сохранение корректны (300000 байт)\n");
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(tmp / "orig.bin") || fs::exists(tmp / "copy.bin"));
}

TEST(SelfTestCopy, ReportedPathFirstThenTheShortestMatchingName) {
    test::TempDir tmp;
    for (const char* name :
         {"lobbit-selftest-12.bin", "lobbit-selftest-2.bin", "lobbit-selftest.bin.old", "other"})
        test::writeFile(tmp / name, "x");
    // The reported file wins although a shorter matching name is present.
    EXPECT_EQ(selftest::findCopy(tmp.path(), tmp / "lobbit-selftest-12.bin"), tmp / "lobbit-selftest-12.bin");
    // With no report, the 21-character name beats the 22-character one; "other" is shorter still
    // but does not match.
    EXPECT_EQ(selftest::findCopy(tmp.path(), std::nullopt), tmp / "lobbit-selftest-2.bin");
    test::writeFile(tmp / "lobbit-selftest.bin", "x");
    // A reported path that does not exist falls back to the search.
    EXPECT_EQ(selftest::findCopy(tmp.path(), tmp / "gone.bin"), tmp / "lobbit-selftest.bin");
    // A missing directory gives nullopt, not an exception.
    EXPECT_EQ(selftest::findCopy(tmp / "missing", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lobbit
