#pragma once

// A notification that comes while the user is in another window asks for
// their attention: the window's urgency hint, which the window manager and
// task bars show (on X11; see README.md for Wayland). Focusing the window
// ends it. The notification itself stays the engine's own.
//
// Lives on the GTK main thread; owned by GtkApp, and gone before the window.

#include <webkit2/webkit2.h>

namespace mirtelo::shell::gtk {

class GtkWebView;

class WindowAttention {
public:
    WindowAttention(GtkWebView& view, GtkWindow* window);
    ~WindowAttention();
    WindowAttention(WindowAttention const&) = delete;
    WindowAttention& operator=(WindowAttention const&) = delete;

private:
    static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer self) noexcept;
    static void on_active(GObject*, GParamSpec*, gpointer self) noexcept;

    GtkWebView& m_view;
    GtkWindow* m_window;
};

}
