/*
 * Checks that dark_preference asks for dark just when the desktop reports 1 and the user has named
 * no theme, and otherwise leaves the user's own setting alone.
 */
#include "color_scheme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>

using namespace mirtelo;

namespace {

struct PreferenceCase {
    char const* name;
    // Empty when no value could be had, which is distinct from a reported 0, though both lead to
    // UsersOwn.
    std::optional<std::uint32_t> color_scheme;
    std::optional<std::string_view> gtk_theme;
    DarkPreference preference;
};

// Also supplies the test names, through PrintToStringParamName, so a name must be a valid test
// suffix.
std::ostream& operator<<(std::ostream& out, PreferenceCase const& c) { return out << c.name; }

class DesktopPreference : public testing::TestWithParam<PreferenceCase> { };

TEST_P(DesktopPreference, GivesTheToolkitWhatTheDesktopAsks)
{
    EXPECT_EQ(dark_preference(GetParam().color_scheme, GetParam().gtk_theme), GetParam().preference);
}

INSTANTIATE_TEST_SUITE_P(Portal, DesktopPreference, testing::Values(
    PreferenceCase { "PreferDark", 1, std::nullopt, DarkPreference::Dark },
    PreferenceCase { "PreferLightLeavesTheUsersOwn", 2, std::nullopt, DarkPreference::UsersOwn },
    PreferenceCase { "NoPreferenceLeavesTheTheme", 0, std::nullopt, DarkPreference::UsersOwn },
    PreferenceCase { "UnknownValue", 3, std::nullopt, DarkPreference::UsersOwn },
    PreferenceCase { "HugeValue", 0xffffffffu, std::nullopt, DarkPreference::UsersOwn },
    PreferenceCase { "NoPortal", std::nullopt, std::nullopt, DarkPreference::UsersOwn }),
    testing::PrintToStringParamName());

// Rows with 1 would give Dark without a theme, so they show the named theme taking precedence.
INSTANTIATE_TEST_SUITE_P(ThemeNamedByTheUser, DesktopPreference, testing::Values(
    PreferenceCase { "LightThemeWinsOverDark", 1, "Adwaita", DarkPreference::UsersOwn },
    PreferenceCase { "DarkThemeStaysWithItsOwnVariant", 1, "Adwaita:dark", DarkPreference::UsersOwn },
    PreferenceCase { "NamedThemeWithLight", 2, "Adwaita", DarkPreference::UsersOwn },
    PreferenceCase { "EmptyNameIsNoTheme", 1, "", DarkPreference::Dark }),
    testing::PrintToStringParamName());

}
