#pragma once

// The page the window shows in place of one that could not be loaded. The
// web engine's own error page draws dark text on the view's background,
// which is unreadable on the client's near-black window.

#include <string>
#include <string_view>

namespace mirtelo {

// detail is outside input (an engine message that may quote the URL), so it
// is escaped before it is placed into the page.
std::string render_load_error_page(std::string_view detail);

std::string html_escape(std::string_view text);

}
