#pragma once

// The desktop's light or dark preference as the desktop's settings portal
// states it ("color-scheme" in "org.freedesktop.appearance"), and what the
// client makes of it. The web engine reads no portal: it follows the
// toolkit's "prefer dark" setting, which the shell sets from this answer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirtelo {

// The portal's values. Any other number is a value this client does not
// know, and is read as no preference.
enum class DesktopColorScheme : std::uint32_t {
    NoPreference = 0,
    PreferDark = 1,
    PreferLight = 2,
};

enum class DarkPreference {
    // The toolkit's "prefer dark" set on.
    Dark,
    // The toolkit's "prefer dark" as the user's own settings have it: the
    // theme decides, as it does without a desktop preference.
    UsersOwn,
};

// `color_scheme` is the portal's value, nothing where there is no portal or
// no such key; `gtk_theme` is GTK_THEME as the user started the client with
// it, nothing when unset. A theme named there is the user's explicit choice
// and wins over the desktop's preference. Light asks for nothing either:
// the toolkit's setting can only ask for dark, and a user whose own setting
// asks for it keeps it.
DarkPreference dark_preference(std::optional<std::uint32_t> color_scheme, std::optional<std::string_view> gtk_theme) noexcept;

}
