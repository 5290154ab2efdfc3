/*
 * Reduces two optional desktop settings to one answer, with a named GTK theme checked first.
 */
#include "color_scheme.hpp"

namespace mirtelo {

DarkPreference dark_preference(std::optional<std::uint32_t> color_scheme, std::optional<std::string_view> gtk_theme) noexcept
{
    // GTK reads an empty GTK_THEME as none.
    if (gtk_theme && !gtk_theme->empty())
        return DarkPreference::UsersOwn;
    // An absent value compares unequal, so it falls through.
    if (color_scheme == static_cast<std::uint32_t>(DesktopColorScheme::PreferDark))
        return DarkPreference::Dark;
    return DarkPreference::UsersOwn;
}

}
