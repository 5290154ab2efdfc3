#include "download_name.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirtelo;

namespace {

struct NameCase {
    char const* why;
    std::string suggested;
    std::string offered;
};

std::ostream& operator<<(std::ostream& out, NameCase const& c) { return out << c.why; }

class SafeDownloadName : public testing::TestWithParam<NameCase> { };

TEST_P(SafeDownloadName, OffersAPlainNameInTheChosenFolder)
{
    auto const& c = GetParam();
    EXPECT_EQ(safe_download_name(c.suggested), c.offered);
}

INSTANTIATE_TEST_SUITE_P(Table, SafeDownloadName, testing::Values(
    NameCase { "an ordinary name", "relatório 2026.pdf", "relatório 2026.pdf" },
    NameCase { "a path climbing out", "../../.bashrc", "bashrc" },
    NameCase { "an absolute path", "/etc/passwd", "passwd" },
    NameCase { "a Windows path", "..\\..\\Startup\\run.bat", "run.bat" },
    NameCase { "a mixed path ending in a separator", "a/b\\", "download" },
    NameCase { "a hidden file", ".profile", "profile" },
    NameCase { "only dots", "..", "download" },
    NameCase { "leading dots and spaces", " . .config", "config" },
    NameCase { "trailing dots and spaces", "notes.txt. . ", "notes.txt" },
    NameCase { "empty", "", "download" },
    NameCase { "control characters", std::string("a\nb\tc\x1b[31m\x7f.txt"), "abc[31m.txt" },
    NameCase { "a NUL in the middle", std::string("safe\0.exe", 9), "safe.exe" },
    NameCase { "a right-to-left override", "invoice\u202Efdp.exe", "invoicefdp.exe" },
    NameCase { "an isolate and a byte-order mark", "\uFEFFa\u2066b.txt", "ab.txt" },
    NameCase { "characters Windows forbids", "what? <yes>:*|\".txt", "what_ _yes_____.txt" },
    NameCase { "malformed UTF-8", "caf\xC3.txt", "caf_.txt" },
    NameCase { "an overlong slash", "a\xC0\xAF" "b.txt", "a__b.txt" },
    NameCase { "an encoded surrogate", "x\xED\xA0\x80.txt", "x___.txt" }));

TEST(SafeDownloadName, CutsLongNamesOnACharacterBoundaryAndKeepsTheExtension)
{
    std::string stem;
    for (int i = 0; i < 200; ++i)
        stem += "é";
    auto const name = safe_download_name(stem + ".pdf");
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".pdf")) << name;
    EXPECT_EQ(safe_download_name(name), name) << "a cut name must be a whole, valid name";
}

TEST(NumberedDownloadName, PutsTheNumberBeforeTheExtension)
{
    EXPECT_EQ(numbered_download_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_download_name("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numbered_download_name("README", 2), "README (2)");
    std::string const longest(251, 'a');
    auto const numbered = numbered_download_name(longest + ".txt", 12);
    EXPECT_EQ(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with(" (12).txt")) << numbered;
}

}
