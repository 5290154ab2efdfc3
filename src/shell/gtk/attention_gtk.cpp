/*
 * Raises the window's urgency hint when the view reports a notification while the window is
 * inactive, and lowers it once the window becomes active; both signal handlers get this object as
 * their data.
 */
#include "attention_gtk.hpp"

#include "glib_support.hpp"
#include "gtk_web_view.hpp"

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the window's call for attention";

}

WindowAttention::WindowAttention(GtkWebView& view, GtkWindow* window)
    : m_view(view)
    , m_window(window)
{
    g_signal_connect(m_view.widget(), "show-notification", G_CALLBACK(on_show_notification), this);
    g_signal_connect(m_window, "notify::is-active", G_CALLBACK(on_active), this);
}

WindowAttention::~WindowAttention()
{
    // The connections hold a raw pointer to this object, so they must go before it does, while the
    // view's widget and the window still exist.
    g_signal_handlers_disconnect_by_data(m_view.widget(), this);
    g_signal_handlers_disconnect_by_data(m_window, this);
}

gboolean WindowAttention::on_show_notification(WebKitWebView*, WebKitNotification*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto* window = static_cast<WindowAttention*>(data)->m_window;
        // The user is looking at the window already.
        if (!gtk_window_is_active(window))
            gtk_window_set_urgency_hint(window, TRUE);
    });
    // The engine still shows it, on the session's notification service.
    return FALSE;
}

void WindowAttention::on_active(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto* window = static_cast<WindowAttention*>(data)->m_window;
        // The property also notifies when the window loses focus; only gaining it may clear the
        // hint.
        if (gtk_window_is_active(window) && gtk_window_get_urgency_hint(window))
            gtk_window_set_urgency_hint(window, FALSE);
    });
}

}
