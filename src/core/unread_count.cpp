#include "unread_count.hpp"

#include "web_permissions.hpp"

namespace mirtelo {

namespace {

// A title with more digits than this is not a count anybody reads; a dock
// would draw it wider than the icon.
constexpr std::size_t MAX_DIGITS = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_title_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}

std::string UnreadCount::label() const
{
    auto text = std::to_string(count);
    if (more)
        text += '+';
    return text;
}

std::optional<UnreadCount> unread_count_in_title(std::string_view title) noexcept
{
    // The engine hands the title over as the page set it; a browser tab
    // shows it without the spaces around it, and so does this.
    std::size_t at = 0;
    while (at < title.size() && is_title_space(title[at]))
        ++at;
    if (at == title.size() || title[at] != '(')
        return std::nullopt;
    ++at;
    std::size_t const digits_start = at;
    while (at < title.size() && is_digit(title[at]))
        ++at;
    std::size_t const digits = at - digits_start;
    if (digits == 0 || digits > MAX_DIGITS || title[digits_start] == '0')
        return std::nullopt;
    UnreadCount count;
    for (std::size_t i = digits_start; i < at; ++i)
        count.count = count.count * 10 + static_cast<std::uint32_t>(title[i] - '0');
    if (at < title.size() && title[at] == '+') {
        count.more = true;
        ++at;
    }
    if (at == title.size() || title[at] != ')')
        return std::nullopt;
    ++at;
    if (at != title.size() && !is_title_space(title[at]))
        return std::nullopt;
    return count;
}

std::optional<UnreadCount> unread_count_of_page(std::string_view page_url, std::string_view title) noexcept
{
    if (!is_service_page(page_url))
        return std::nullopt;
    return unread_count_in_title(title);
}

std::string unread_count_description(UnreadCount const& count)
{
    return count.label() + " não lidas";
}

}
