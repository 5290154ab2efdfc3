#pragma once

// The page-load origin guard's decision: which page URLs may stay in the
// window. The shell's page-load hook asks is_allowed_page_url() for every
// notification and, on a refusal, has the page evaluate redirect_script().
// Everything here is constant data and pure functions; nothing keeps state.

#include "url.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mirtelo {

enum class OriginMatch {
    SchemeAndHost, // both equal, and the URL carries no credentials
    SchemeOnly,    // the scheme equals; any host, any credentials
};

// Scheme and host are lower-case ASCII; the host is empty for SchemeOnly.
struct AllowedOrigin {
    std::string_view scheme;
    std::string_view host;
    OriginMatch match { OriginMatch::SchemeAndHost };
};

// The eleven allowed origins, in the order they are tried.
std::span<AllowedOrigin const> allowed_origins() noexcept;

// The index in allowed_origins() of the first entry that admits the page, or
// nothing when the page must be sent away. Scheme and host are compared
// after turning ASCII "A"-"Z" into "a"-"z" and nothing else; the port, path,
// query and fragment are never looked at.
std::optional<std::size_t> admitting_origin(PageUrl const& page) noexcept;

// The whole decision for a URL as the web engine serialized it. A text that
// does not read as a URL is refused.
bool is_allowed_page_url(std::string_view url) noexcept;

// Whether a link that the user clicked may be handed to the desktop: an
// http or https address with a host that the window would send away, to the
// web browser, or a mailto address, to the mail program. Any other scheme
// (file, javascript, data, a custom handler) is never handed out, whatever
// the user clicked. Only an address made of the URL
// character set (RFC 3986: letters, digits, "-._~:/?#[]@!$&'()*+,;=" and
// "%" followed by two hex digits) is handed out: the engines serialize
// every address they report that way, and a quote, a space, a tab or a
// byte above 0x7f could change how the browser's command line is split
// once Windows' ShellExecuteW passes the address on.
bool may_open_in_browser(std::string_view url) noexcept;

// What the user did that would move the main frame to another address.
enum class UserAction {
    FollowLink, // a click on a link, the context menu's "Open Link", a key that follows a link
    Drop,       // a file, a link or text dropped where the page did not take it
};

enum class UserNavigation {
    Load,          // the window goes there, under the guard as always
    OpenInBrowser, // handed to the desktop's browser or mail program; the page stays
    Stay,          // nothing is loaded or requested; the page stays as it was
};

// The one rule for every way a user opens an address, decided before any
// request leaves the client: a link the desktop takes (may_open_in_browser)
// goes there, a page the window admits opens in it, and anything else,
// which the guard would only replace with the login page, leaves the page
// where it is. A drop never navigates: dropped by mistake, a file or a link
// would cost the user the page they were on.
UserNavigation answer_user_navigation(UserAction action, std::string_view url) noexcept;

// What the user did, for a navigation of the main frame that the engine says
// the user started but not how. No web page can send its window to a file:
// address (both engines refuse that to a page), so the user's own
// navigation to one is a file dropped on the view; anything else is taken
// for a followed link.
UserAction user_action_of_navigation(std::string_view url) noexcept;

// The script that makes a refused page replace itself, in its history entry,
// with the login entry URL. Built on first use, then the same text forever.
std::string_view redirect_script();

}
