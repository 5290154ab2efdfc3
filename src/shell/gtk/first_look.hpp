#pragma once

// The start page's first look, drawn by the window itself: the logo where
// the page puts it, on the background colour that the window and the web
// view already paint. The web process takes about half a second to paint
// anything; until then the window shows this instead of an empty
// rectangle, and the page, when it paints, draws the same pixels there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <span>

namespace mirtelo::shell::gtk {

// Draws the logo in the window's client area from its first frame, before
// the web view exists if need be, and over the view once it is there, until
// the view starts its first navigation after the start page (the page has
// painted the same logo in the same place by then), so no later page can
// show it. The picture is decoded from the PNG bytes and scaled for the
// window's scale factor. Lives as long as the window; an empty or
// undecodable logo leaves the window as it is. Returns nothing when there
// is no logo to draw.
class FirstLook;
FirstLook* draw_first_look(GtkWindow* window, std::span<std::uint8_t const> logo_png);

// The web view the logo then lies over, whose navigations end it.
void attach_first_look(FirstLook&, WebKitWebView* view);

}
