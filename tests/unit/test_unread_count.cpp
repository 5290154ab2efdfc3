/*
 * Checks how a page title that starts with a number in parentheses becomes an unread count, and
 * when it must not. Two tables feed the same parameterised test, one with titles that yield a
 * count and one with near misses that must yield nothing. Further tests add the page's address to
 * the decision and check the words made from a count.
 */
#include "unread_count.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace mirtelo;

namespace {

struct TitleCase {
    // Also becomes the test's name through operator<< and PrintToStringParamName, so it must be
    // unique within its table and hold only letters, digits and underscores.
    char const* name;
    std::string title;
    std::optional<UnreadCount> count;
};

std::ostream& operator<<(std::ostream& out, TitleCase const& c) { return out << c.name; }

// The second value stands for the plus sign: "(99+)" is counted(99, true), which differs from the
// exact count of "(99)".
UnreadCount counted(std::uint32_t n, bool more = false) { return UnreadCount { n, more }; }

class UnreadTitles : public testing::TestWithParam<TitleCase> { };

TEST_P(UnreadTitles, GiveTheCountThatStartsThem)
{
    EXPECT_EQ(unread_count_in_title(GetParam().title), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Count, UnreadTitles, testing::Values(
    TitleCase { "One", "(1) Caixa de entrada", counted(1) },
    TitleCase { "Three", "(3) Caixa de entrada", counted(3) },
    TitleCase { "SixDigits", "(999999) Caixa", counted(999999) },
    TitleCase { "MoreThan", "(99+) Caixa de entrada", counted(99, true) },
    TitleCase { "Alone", "(7)", counted(7) },
    TitleCase { "SpacesAround", "  (4) Caixa", counted(4) },
    TitleCase { "TabAfter", "(4)\tCaixa", counted(4) }),
    testing::PrintToStringParamName());

// Each title breaks one part of the accepted form: a number from 1 to 999999 without a leading
// zero, an optional single plus, nothing else inside the parentheses, and white space or the end
// of the title after them. "(1000000)" is one digit too long.
INSTANTIATE_TEST_SUITE_P(NoCount, UnreadTitles, testing::Values(
    TitleCase { "Empty", "", std::nullopt },
    TitleCase { "Plain", "Caixa de entrada", std::nullopt },
    TitleCase { "NoNumber", "() Caixa", std::nullopt },
    TitleCase { "Words", "(novo) Caixa", std::nullopt },
    TitleCase { "Zero", "(0) Caixa", std::nullopt },
    TitleCase { "LeadingZero", "(03) Caixa", std::nullopt },
    TitleCase { "Plus", "(+3) Caixa", std::nullopt },
    TitleCase { "Minus", "(-3) Caixa", std::nullopt },
    TitleCase { "SpaceInside", "( 3) Caixa", std::nullopt },
    TitleCase { "SpaceBeforeClose", "(3 ) Caixa", std::nullopt },
    TitleCase { "DigitsWithoutParentheses", "3 Caixa", std::nullopt },
    TitleCase { "Unclosed", "(3 Caixa", std::nullopt },
    TitleCase { "Brackets", "[3] Caixa", std::nullopt },
    TitleCase { "NotAtTheStart", "Caixa (3)", std::nullopt },
    TitleCase { "GluedToAWord", "(3)Caixa", std::nullopt },
    TitleCase { "Fraction", "(3.5) Caixa", std::nullopt },
    TitleCase { "TwoPluses", "(99++) Caixa", std::nullopt },
    TitleCase { "FullWidthDigits", "(\xef\xbc\x93) Caixa", std::nullopt },
    TitleCase { "SevenDigits", "(1000000) Caixa", std::nullopt },
    TitleCase { "Absurd", "(" + std::string(400, '9') + ") Caixa", std::nullopt }),
    testing::PrintToStringParamName());

TEST(UnreadCountOfPage, CountsOnlyOnTheServicesOwnPages)
{
    std::string const host(build::SERVICE_HOST);
    EXPECT_EQ(unread_count_of_page("https://" + host + "/caixa", "(3) Caixa"), counted(3));
    EXPECT_EQ(unread_count_of_page("https://www." + host + "/", "(3) Caixa"), counted(3));
    EXPECT_EQ(unread_count_of_page("https://" + host + "/caixa", "Caixa"), std::nullopt);
    // The title is a valid one throughout, so only the address can be the reason for no count. The
    // list includes the right host over plain http and a host that merely begins with the
    // service's name.
    std::string const others[] = { "app://localhost/", "http://app.localhost/", "https://example.com/", "http://" + host + "/",
        "https://" + host + ".example.com/", "about:blank", "" };
    for (auto const& other : others)
        EXPECT_EQ(unread_count_of_page(other, "(3) Caixa"), std::nullopt) << other;
}

TEST(UnreadCountOfPage, WordsItForScreenReadersAsTheTitleWroteIt)
{
    EXPECT_EQ(unread_count_description(counted(3)), "3 não lidas");
    EXPECT_EQ(unread_count_description(counted(99, true)), "99+ não lidas");
}

}
