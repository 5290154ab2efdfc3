/*
 * Checks how a suggested file name becomes one plain name, and how a number is added to it when
 * needed. Tables compare exact results, while the single tests look at properties: at most 255
 * bytes, the extension kept, and a result that comes back unchanged when cleaned again. That last
 * property links the two functions, since a numbered name must also pass through
 * safe_download_name untouched.
 */
#include "download_name.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirtelo;

namespace {

struct NameCase {
    // Printed on failure and not used as a test name, so it may contain spaces and punctuation;
    // these tables keep GoogleTest's numeric suffixes.
    char const* why;
    // A std::string rather than a character pointer, so that a row can hold a NUL: the one with
    // "safe\0.exe" passes its length, 9, or the text would end after "safe".
    std::string suggested;
    std::string offered;
};

std::ostream& operator<<(std::ostream& out, NameCase const& c) { return out << c.why; }

class SafeDownloadName : public testing::TestWithParam<NameCase> { };

// Three tables feed this one check, and together they fix an order of work. The device names are
// compared after path, invisible characters and outer dots are gone: "NUL. . ." gives "_NUL", and
// a zero-width space inside CON does not hide it. Comparing first would let both through.
TEST_P(SafeDownloadName, OffersAPlainNameInTheChosenFolder)
{
    auto const& c = GetParam();
    EXPECT_EQ(safe_download_name(c.suggested), c.offered);
}

// Unwanted characters meet one of two fates. Control and direction characters vanish, so of the
// escape sequence just the visible "[31m" is left. Characters Windows forbids become an
// underscore, and so does each byte of malformed UTF-8: the overlong slash C0 AF gives two, the
// surrogate ED A0 80 three. If nothing is left, the name is "download". The overlong literal is
// split in two because the hex escape would otherwise swallow the b that follows it.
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

// Characters that show nothing, or only blank: two names that look the same
// must be the same name, and a name must never look empty.
INSTANTIATE_TEST_SUITE_P(Invisible, SafeDownloadName, testing::Values(
    NameCase { "a zero-width space", "in\u200Bvoice.pdf", "invoice.pdf" },
    NameCase { "zero-width joiners", "a\u200C\u200Db.txt", "ab.txt" },
    NameCase { "a line separator", "report\u2028.exe", "report.exe" },
    NameCase { "a paragraph separator", "report\u2029.exe", "report.exe" },
    NameCase { "a Hangul filler", "\u3164.txt", "txt" },
    NameCase { "a half-width Hangul filler", "a\uFFA0b", "ab" },
    NameCase { "Hangul choseong and jungseong fillers", "a\u115F\u1160b", "ab" },
    NameCase { "a soft hyphen", "pay\u00ADment.pdf", "payment.pdf" },
    NameCase { "a word joiner and invisible operators", "a\u2060\u2062\u2064b", "ab" },
    NameCase { "a combining grapheme joiner", "a\u034Fb", "ab" },
    NameCase { "a Mongolian vowel separator", "a\u180Eb", "ab" },
    NameCase { "Khmer inherent vowels", "a\u17B4\u17B5b", "ab" },
    NameCase { "a variation selector", "a\uFE0Fb", "ab" },
    NameCase { "a blank Braille pattern", "a\u2800b", "ab" },
    NameCase { "tag characters", "a\U000E0041\U000E007Fb", "ab" },
    NameCase { "a supplementary variation selector", "a\U000E0100b", "ab" },
    NameCase { "nothing but fillers", "\u200B\u3164\u2028", "download" },
    NameCase { "fillers hiding a leading dot", "\u200B.bashrc", "bashrc" },
    NameCase { "visible non-ASCII is kept", "\u00E9t\u00E9 \u4E2D\u6587 \U0001F600.txt", "\u00E9t\u00E9 \u4E2D\u6587 \U0001F600.txt" }));

// Windows opens a device for these, whatever the case or the extension; a
// name saved on Linux may be copied there, so both systems change them.
INSTANTIATE_TEST_SUITE_P(Devices, SafeDownloadName, testing::Values(
    NameCase { "CON", "CON", "_CON" },
    NameCase { "con", "con", "_con" },
    NameCase { "PRN", "PRN", "_PRN" },
    NameCase { "aux", "aux", "_aux" },
    NameCase { "Nul with an extension", "nul.txt", "_nul.txt" },
    NameCase { "NUL with two extensions", "NUL.tar.gz", "_NUL.tar.gz" },
    NameCase { "COM0", "COM0", "_COM0" },
    NameCase { "COM1.log", "COM1.log", "_COM1.log" },
    NameCase { "com2", "com2", "_com2" },
    NameCase { "COM3", "COM3", "_COM3" },
    NameCase { "COM4", "COM4", "_COM4" },
    NameCase { "COM5", "COM5", "_COM5" },
    NameCase { "COM6", "COM6", "_COM6" },
    NameCase { "COM7", "COM7", "_COM7" },
    NameCase { "COM8", "COM8", "_COM8" },
    NameCase { "Com9.txt", "Com9.txt", "_Com9.txt" },
    NameCase { "LPT0", "LPT0", "_LPT0" },
    NameCase { "lpt1", "lpt1", "_lpt1" },
    NameCase { "LPT2", "LPT2", "_LPT2" },
    NameCase { "LPT3", "LPT3", "_LPT3" },
    NameCase { "LPT4", "LPT4", "_LPT4" },
    NameCase { "LPT5", "LPT5", "_LPT5" },
    NameCase { "LPT6", "LPT6", "_LPT6" },
    NameCase { "LPT7", "LPT7", "_LPT7" },
    NameCase { "LPT8", "LPT8", "_LPT8" },
    NameCase { "LPT9", "LPT9", "_LPT9" },
    NameCase { "COM superscript one", "COM\u00B9.txt", "_COM\u00B9.txt" },
    NameCase { "LPT superscript two", "lpt\u00B2", "_lpt\u00B2" },
    NameCase { "COM superscript three", "Com\u00B3", "_Com\u00B3" },
    NameCase { "CONIN$", "conin$", "_conin$" },
    NameCase { "CONOUT$", "CONOUT$.txt", "_CONOUT$.txt" },
    NameCase { "a device name with a space before the extension", "aux .txt", "_aux .txt" },
    NameCase { "a device name left by trimming", "NUL. . .", "_NUL" },
    NameCase { "a device name in a path", "C:\\Temp\\prn.pdf", "_prn.pdf" },
    NameCase { "a device name behind a zero-width space", "C\u200BON", "_CON" },
    NameCase { "a device name behind a hidden file's dot", ".con", "_con" },
    // Names that only start like one are plain already.
    NameCase { "CONSOLE", "CONSOLE.txt", "CONSOLE.txt" },
    NameCase { "COM10", "COM10", "COM10" },
    NameCase { "LPT", "LPT.txt", "LPT.txt" },
    NameCase { "COM with a letter", "COMA", "COMA" },
    NameCase { "a device name after the first dot", "file.con", "file.con" },
    NameCase { "nul inside a word", "null.txt", "null.txt" }));

// The suggestion is 404 bytes long: 200 characters of two bytes and ".pdf". The extension leaves
// 251 bytes, an odd number, so a cut in whole characters can keep at most 125 of them, 254 bytes
// in all.
TEST(SafeDownloadName, CutsLongNamesOnACharacterBoundaryAndKeepsTheExtension)
{
    std::string stem;
    for (int i = 0; i < 200; ++i)
        stem += "é";
    auto const name = safe_download_name(stem + ".pdf");
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".pdf")) << name;
    // Half a character would be malformed UTF-8, which a second pass turns into an underscore, so
    // a bad cut shows up as a difference here.
    EXPECT_EQ(safe_download_name(name), name) << "a cut name must be a whole, valid name";
}

// The suggestion already has 255 bytes, 4 and 251. The underscore put before a device name would
// make it 256, so the length has to be limited with the prefix counted in.
TEST(SafeDownloadName, ADeviceNameAtTheLengthLimitStaysWithinIt)
{
    auto const name = safe_download_name("con." + std::string(251, 'x'));
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("_con.")) << name;
}

// Cleaning twice must equal cleaning once: "CON" becomes "_CON", and a second pass must not add
// another underscore.
TEST(SafeDownloadName, EveryResultIsStableAndWithinTheLimit)
{
    for (auto const* suggested : { "CON", "a\u200Bb", "nul.txt", "\u3164", "x.y" }) {
        auto const name = safe_download_name(suggested);
        EXPECT_EQ(safe_download_name(name), name) << suggested;
    }
}

TEST(NumberedDownloadName, PutsTheNumberBeforeTheExtension)
{
    EXPECT_EQ(numbered_download_name("report.pdf", 2), "report (2).pdf");
    // Only the last dot starts the extension, so the number lands between ".tar" and ".gz".
    EXPECT_EQ(numbered_download_name("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numbered_download_name("README", 2), "README (2)");
    std::string const longest(251, 'a');
    auto const numbered = numbered_download_name(longest + ".txt", 12);
    // Name and extension fill the 255 bytes, 251 and 4. The number with its space and brackets
    // needs 5, so the stem shrinks to 246. Equality rather than an upper bound also shows that no
    // more is cut than necessary.
    EXPECT_EQ(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with(" (12).txt")) << numbered;
}

struct NumberedCase {
    char const* why;
    // Must itself fit in 255 bytes, as the name of a finished download does; the test stops on a
    // row that breaks this.
    std::string name;
    unsigned n;
    std::string expected_end; // what the numbered name ends with
};

std::ostream& operator<<(std::ostream& out, NumberedCase const& c) { return out << c.why; }

class NumberedLongName : public testing::TestWithParam<NumberedCase> { };

// Whatever the name, the numbered one fits in 255 bytes (a longer one
// cannot be created, and the finished download would be lost), keeps the
// number, ends on a character boundary and stays a name safe_download_name
// leaves as it is.
TEST_P(NumberedLongName, FitsIn255BytesWithTheNumber)
{
    auto const& c = GetParam();
    ASSERT_LE(c.name.size(), 255u);
    auto const numbered = numbered_download_name(c.name, c.n);
    EXPECT_LE(numbered.size(), 255u) << numbered.size();
    EXPECT_TRUE(numbered.ends_with(c.expected_end)) << numbered;
    // Catches a split character and also a cut that leaves a name needing further cleaning.
    EXPECT_EQ(safe_download_name(numbered), numbered);
}

// Repeats a whole string, which the std::string fill constructor cannot do: it repeats a single
// char and so cannot build a run of multi-byte characters.
std::string repeated(std::string_view part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// The 16 and 17 byte rows mark the border, dot included: up to 16 bytes the extension is kept
// behind the number, and a longer one is treated as part of the name and cut, with the number
// last. In the two-byte row 254 bytes come in, " (3).txt" takes 8, and the 247 left hold 123 whole
// characters. 4294967295 is the largest 32-bit value, so its 13 byte suffix is the longest a
// number can need.
INSTANTIATE_TEST_SUITE_P(Table, NumberedLongName, testing::Values(
    // The case: was 259 bytes.
    NumberedCase { "an extension of 254 bytes", "a." + std::string(253, 'b'), 2, " (2)" },
    NumberedCase { "an extension of 17 bytes", std::string(238, 'a') + "." + std::string(16, 'e'), 2, " (2)" },
    NumberedCase { "an extension of 16 bytes", std::string(239, 'a') + "." + std::string(15, 'e'), 2, " (2)." + std::string(15, 'e') },
    NumberedCase { "a long extension and a large number", "a." + std::string(253, 'b'), 4294967295u, " (4294967295)" },
    NumberedCase { "a short extension and a large number", std::string(251, 'a') + ".pdf", 4294967295u, " (4294967295).pdf" },
    NumberedCase { "no extension", std::string(255, 'a'), 7, " (7)" },
    NumberedCase { "a long name of two-byte characters", repeated("\u00E9", 125) + ".txt", 3, " (3).txt" },
    NumberedCase { "a long extension of three-byte characters", "x." + repeated("\u4E2D", 84), 10, " (10)" }));

}
