/*
 * Turns the engine's responsiveness property into a delayed warning bar. When the property turns
 * false a one-shot timer starts, and the bar appears only if the process is still stuck when it
 * fires; recovery or the end of the process cancels the timer and hides the bar. Choosing reload
 * saves the address and terminates the process, and the termination handler then queues the load
 * as an idle callback. Signals, timer and idle callback all carry a raw pointer to the object, so
 * destruction has to detach them.
 */
#include "unresponsive_bar_gtk.hpp"

#include "error_page.hpp"
#include "glib_support.hpp"

#include <string>
#include <utility>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the unresponsive-page bar";

// Positive, because GTK keeps negative response ids for its predefined ones.
enum Response : gint { WAIT = 1, RELOAD = 2 };

}

UnresponsiveBar::UnresponsiveBar(WebKitWebView* view)
    : m_view(WEBKIT_WEB_VIEW(g_object_ref(view)))
    , m_bar(GTK_WIDGET(g_object_ref_sink(gtk_info_bar_new())))
{
    auto* bar = GTK_INFO_BAR(m_bar);
    gtk_info_bar_set_message_type(bar, GTK_MESSAGE_WARNING);
    std::string const message(UNRESPONSIVE_MESSAGE);
    std::string const wait(UNRESPONSIVE_WAIT);
    std::string const reload(UNRESPONSIVE_RELOAD);
    auto* label = gtk_label_new(message.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(bar)), label);
    gtk_info_bar_add_button(bar, wait.c_str(), WAIT);
    gtk_info_bar_add_button(bar, reload.c_str(), RELOAD);
    // Keeps a gtk_widget_show_all on the window from revealing the bar. The label needs its own
    // show call, since nothing reaches it that way.
    gtk_widget_set_no_show_all(m_bar, TRUE);
    gtk_widget_show(label);
    // A screen reader names the bar by what it says.
    atk_object_set_name(gtk_widget_get_accessible(m_bar), message.c_str());
    g_signal_connect(m_bar, "response", G_CALLBACK(on_response), this);
    g_signal_connect(m_view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

UnresponsiveBar::~UnresponsiveBar()
{
    stop_watching();
    if (m_idle_reload)
        g_source_remove(m_idle_reload);
    // The view can outlive this object through other references, so its handlers must go before
    // ours is released.
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_bar, this);
    g_object_unref(m_bar);
    g_object_unref(m_view);
}

bool UnresponsiveBar::shown() const { return gtk_widget_get_visible(m_bar); }

void UnresponsiveBar::watch(std::chrono::milliseconds delay)
{
    // At most one timer is pending: overwriting m_timer would leave the earlier one running with
    // no id to cancel it.
    stop_watching();
    m_timer = g_timeout_add(static_cast<guint>(delay.count()), on_grace_over, this);
}

void UnresponsiveBar::stop_watching()
{
    if (m_timer)
        g_source_remove(m_timer);
    m_timer = 0;
}

void UnresponsiveBar::hide() { gtk_widget_hide(m_bar); }

void UnresponsiveBar::on_responsive_changed(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<UnresponsiveBar*>(data);
        if (webkit_web_view_get_is_web_process_responsive(self.m_view)) {
            self.stop_watching();
            self.hide();
        } else {
            self.watch(UNRESPONSIVE_GRACE);
        }
    });
}

gboolean UnresponsiveBar::on_idle_reload(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<UnresponsiveBar*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared for the destructor not
        // to remove it again.
        self.m_idle_reload = 0;
        // Emptied as it is read, so a later crash that no reload request caused does not load this
        // address.
        auto const address = std::exchange(self.m_reload_address, {});
        if (!address.empty())
            webkit_web_view_load_uri(self.m_view, address.c_str());
    });
    return G_SOURCE_REMOVE;
}

void UnresponsiveBar::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<UnresponsiveBar*>(data);
        self.stop_watching();
        self.hide();
        // A reload asked for while the process was still stuck runs only
        // once the engine has let go of it, and goes to the address the
        // user saw: after the end of its process the view may name another.
        if (!self.m_reload_address.empty())
            self.m_idle_reload = g_idle_add(on_idle_reload, &self);
    });
}

gboolean UnresponsiveBar::on_grace_over(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<UnresponsiveBar*>(data);
        self.m_timer = 0;
        if (!webkit_web_view_get_is_web_process_responsive(self.m_view))
            gtk_widget_show(self.m_bar);
    });
    return G_SOURCE_REMOVE;
}

void UnresponsiveBar::on_response(GtkInfoBar*, gint response, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<UnresponsiveBar*>(data);
        self.hide();
        if (response == RELOAD) {
            // The stuck process cannot run a reload itself: end it, and the
            // reload starts the page in a fresh one.
            self.stop_watching();
            auto const* uri = webkit_web_view_get_uri(self.m_view);
            // Stored before terminating, because on_terminated queues a load only if it finds an
            // address here.
            self.m_reload_address = uri ? uri : "";
            webkit_web_view_terminate_web_process(self.m_view);
        } else if (response == WAIT) {
            // While the page stays stuck the property does not change, so no notification would
            // restart the timer. This one shows the bar again after 10000 ms unless the page has
            // recovered.
            self.watch(UNRESPONSIVE_WAIT_AGAIN);
        }
    });
}

}
