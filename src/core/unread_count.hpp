#pragma once

// The unread count a page's title shows: "(3) Caixa de entrada". Web
// services put it there for the browser's tab; the desktop client reads
// the same title and gives the count to the launcher (Linux) or the
// taskbar button (Windows). Nothing here is a call from the page to the
// shell: only the title every page already has is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo {

struct UnreadCount {
    // The number the title shows: 1 to 999999.
    std::uint32_t count { 0 };
    // "(99+)": the page says there are more than it counts.
    bool more { false };

    // As the title wrote it: "3", "99+".
    std::string label() const;
    bool operator==(UnreadCount const&) const = default;
};

// The count at the start of a title, "(N)" or "(N+)" followed by the end
// of the title or a space. Nothing for anything else: no parentheses,
// zero, a leading zero, signs, spaces inside the parentheses, more than six
// digits.
std::optional<UnreadCount> unread_count_in_title(std::string_view title) noexcept;

// The count a window shows for its page: only the service's own pages
// count; the start page, the error page and every other origin show none.
std::optional<UnreadCount> unread_count_of_page(std::string_view page_url, std::string_view title) noexcept;

// The taskbar overlay's text for screen readers: "3 não lidas".
std::string unread_count_description(UnreadCount const& count);

}
