/*
 * Ties one web view's signals to the object that handles its loads, navigations and drops. The
 * constructor connects the handlers with the object itself as their data, and the destructor takes
 * them off again before its members go. Scripts are sent to the page without waiting for a result.
 */
#include "gtk_web_view.hpp"

#include "glib_support.hpp"

#include <utility>

namespace mirtelo::shell::gtk {

GtkWebView::GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
    std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter,
    std::shared_ptr<UserNavigationPolicy const> user_navigation)
    : m_view(view)
    , m_label(std::move(label))
    , m_window_label(std::move(window_label))
    , m_hook(std::move(hook))
    , m_navigation_filter(std::move(navigation_filter))
    , m_user_navigation(std::move(user_navigation))
    , m_cancellable(g_cancellable_new())
{
    // Keeps the widget valid for the destructor even when the window has been destroyed first.
    g_object_ref(m_view);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Before the view's own handlers, which hand the drop to the page.
    g_signal_connect(m_view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(m_view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
    // The monitor is shared by the process and outlives the view, so this handler needs its own id
    // to be removed.
    m_network_changed = g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), this);
}

GtkWebView::~GtkWebView()
{
    g_signal_handler_disconnect(g_network_monitor_get_default(), m_network_changed);
    if (m_stall_timer)
        g_source_remove(m_stall_timer);
    // Callbacks of cancelled calls still run later, so they must check for cancellation before
    // touching this object.
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
    // Must precede the unref, which may free the view.
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_object_unref(m_view);
}

void GtkWebView::evaluate_script(std::string_view script)
{
    // The explicit length spares the view a terminating null; without a callback, script errors go
    // unreported here.
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
