/*
 * Checks how two session locale values, given as plain strings, become the ordered list of
 * dictionary names for spell checking. Each row of one table runs as its own test, which passes
 * the row's two strings to spell_checking_languages and compares the whole list, so a wrong order
 * or a duplicate fails just as a missing name does.
 */
#include "spell_languages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mirtelo;

namespace {

struct LanguageCase {
    char const* why;
    char const* language;   // LANGUAGE
    char const* lang;       // LANG
    std::vector<std::string> languages;
};

// gtest prints a failing row through this, so the message shows the row's reason instead of the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, LanguageCase const& c) { return out << c.why; }

class SpellCheckingLanguages : public testing::TestWithParam<LanguageCase> { };

TEST_P(SpellCheckingLanguages, FollowTheSessionLocaleInOrder)
{
    auto const& c = GetParam();
    EXPECT_EQ(spell_checking_languages(c.language, c.lang), c.languages);
}

// Entries of the colon-separated first value lead, and the second value is added only if it is not
// there yet: "en_US:pt_BR" with "pt_BR.UTF-8" gives en_US and pt_BR, with no second pt_BR.
INSTANTIATE_TEST_SUITE_P(Table, SpellCheckingLanguages, testing::Values(
    LanguageCase { "LANG alone", "", "pt_BR.UTF-8", { "pt_BR" } },
    LanguageCase { "the priority list leads, LANG follows", "en_US:pt_BR", "pt_BR.UTF-8", { "en_US", "pt_BR" } },
    LanguageCase { "LANG last even when the list ranks it lower", "pt_BR:en_US", "en_GB.UTF-8", { "pt_BR", "en_US", "en_GB" } },
    LanguageCase { "bare languages kept beside regional ones", "pt_BR:pt:en", "pt_BR.UTF-8", { "pt_BR", "pt", "en" } },
    LanguageCase { "modifiers and encodings dropped", "ca_ES@valencia", "de_DE.ISO-8859-15@euro", { "ca_ES", "de_DE" } },
    LanguageCase { "dash and case written the dictionary way", "PT-br", "", { "pt_BR" } },
    LanguageCase { "C and POSIX name no language", "", "C.UTF-8", {} },
    LanguageCase { "POSIX", "C", "POSIX", {} },
    LanguageCase { "nothing set", "", "", {} },
    LanguageCase { "empty entries in the list", "::pt_BR::", "", { "pt_BR" } },
    LanguageCase { "a C in the list does not hide LANG", "C", "en_US.UTF-8", { "en_US" } },
    LanguageCase { "a bad territory leaves the language", "pt_Brasil", "", { "pt" } },
    LanguageCase { "no path can reach the engine's lookup", "../../etc/x:pt_BR/..:e", "", { "pt" } },
    LanguageCase { "three-letter languages", "ast_ES", "", { "ast_ES" } }));

}
