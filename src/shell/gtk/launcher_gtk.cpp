#include "launcher_gtk.hpp"

#include "glib_support.hpp"
#include "gtk_web_view.hpp"

#include <gio/gio.h>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the launcher's count";
constexpr char const* LAUNCHER_ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";

// Docks read the entry from the signal alone and accept any path; one of
// the client's own keeps it apart from anything else the process sends.
std::string object_path_for(std::string const& application_identifier)
{
    std::string path = "/";
    for (char c : application_identifier) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        path += c == '.' ? '/' : plain ? c : '_';
    }
    path += "/LauncherEntry";
    return g_variant_is_object_path(path.c_str()) ? path : "/LauncherEntry";
}

// The launcher entry's name for the client: its desktop entry, which is
// named by the application identifier.
std::string launcher_app_uri(std::string const& application_identifier)
{
    return "application://" + application_identifier + ".desktop";
}

}

LauncherCount::LauncherCount(GtkWebView& view, std::string const& application_identifier)
    : m_view(view)
    , m_app_uri(launcher_app_uri(application_identifier))
    , m_object_path(object_path_for(application_identifier))
    , m_cancellable(g_cancellable_new())
{
    g_signal_connect(m_view.widget(), "notify::title", G_CALLBACK(on_title), this);
    // Connected after the view's own handler, which records the committed
    // address that the count is judged by.
    g_signal_connect(m_view.widget(), "load-changed", G_CALLBACK(on_load_changed), this);
}

LauncherCount::~LauncherCount()
{
    g_signal_handlers_disconnect_by_data(m_view.widget(), this);
    g_cancellable_cancel(m_cancellable);
    g_object_unref(m_cancellable);
    if (m_bus)
        g_object_unref(m_bus);
}

void LauncherCount::on_title(GObject*, GParamSpec*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<LauncherCount*>(data)->page_changed(); });
}

void LauncherCount::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    // Another document: its address decides whether its title counts.
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    guarded(CALLBACK_NAME, [&] { static_cast<LauncherCount*>(data)->page_changed(); });
}

void LauncherCount::page_changed()
{
    auto const* title = webkit_web_view_get_title(m_view.widget());
    auto const count = unread_count_of_page(m_view.committed_url(), title ? title : "");
    m_wanted = count ? std::optional<std::int64_t>(count->count) : std::nullopt;
    if (m_bus) {
        send();
        return;
    }
    // Nothing shown yet and nothing to show: no reason to reach the bus.
    if (!m_wanted || m_connecting)
        return;
    m_connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, m_cancellable, on_bus, this);
}

void LauncherCount::on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept
{
    BusLookup const lookup = finish_bus_lookup(result);
    if (lookup.cancelled)
        return;
    GDBusConnection* bus = lookup.bus;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<LauncherCount*>(data);
        self.m_connecting = false;
        // No session bus: no dock to tell either.
        if (!bus)
            return;
        self.m_bus = bus;
        self.send();
    });
}

void LauncherCount::send()
{
    // Nothing sent is nothing shown: a dock shows no count until told.
    if (m_wanted == m_sent)
        return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(m_wanted.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(m_wanted.has_value()));
    GError* error = nullptr;
    // A signal to whoever listens: nothing waits for an answer.
    if (g_dbus_connection_emit_signal(m_bus, nullptr, m_object_path.c_str(), LAUNCHER_ENTRY_INTERFACE, "Update",
            g_variant_new("(sa{sv})", m_app_uri.c_str(), &properties), &error))
        m_sent = m_wanted;
    g_clear_error(&error);
}

}
