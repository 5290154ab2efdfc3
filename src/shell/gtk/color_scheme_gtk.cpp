#include "color_scheme_gtk.hpp"

#include "color_scheme.hpp"
#include "glib_support.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the desktop's colour preference";

constexpr char const* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr char const* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr char const* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr char const* APPEARANCE_NAMESPACE = "org.freedesktop.appearance";
constexpr char const* COLOR_SCHEME_KEY = "color-scheme";
constexpr char const* PREFER_DARK_SETTING = "gtk-application-prefer-dark-theme";

// A portal that the bus starts on the first call may take a while; what
// waits for it (the start page's move to the service) has a bound of its
// own, and a later answer is still followed.
constexpr int PORTAL_CALL_TIMEOUT_MS = 10000;

// The value inside however many variants wrap it: ReadOne and
// SettingChanged carry it in one, the older Read in two.
std::optional<std::uint32_t> color_scheme_in(GVariant* value)
{
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    std::optional<std::uint32_t> scheme;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
        scheme = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    return scheme;
}

bool is_no_portal(GError const* error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
        || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

}

std::unique_ptr<ColorSchemeFollower> ColorSchemeFollower::start()
{
    std::unique_ptr<ColorSchemeFollower> follower(new ColorSchemeFollower);
    if (char const* theme = g_getenv("GTK_THEME"))
        follower->m_user_theme = theme;
    // Where even a desktop that prefers dark changes nothing, the portal is
    // not asked at all.
    if (dark_preference(static_cast<std::uint32_t>(DesktopColorScheme::PreferDark), follower->m_user_theme)
        != DarkPreference::Dark) {
        follower->m_settled = true;
        return follower;
    }
    follower->m_cancellable = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, follower->m_cancellable, on_bus, follower.get());
    return follower;
}

ColorSchemeFollower::~ColorSchemeFollower()
{
    if (m_cancellable) {
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
    if (m_bus) {
        if (m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_object_unref(m_bus);
    }
}

void ColorSchemeFollower::when_settled(std::function<void()> then)
{
    if (m_settled)
        then();
    else
        m_waiting.push_back(std::move(then));
}

void ColorSchemeFollower::on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept
{
    BusLookup const lookup = finish_bus_lookup(result);
    if (lookup.cancelled)
        return;
    GDBusConnection* bus = lookup.bus;
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<ColorSchemeFollower*>(data);
        // No session bus: no portal either, and the theme decides as ever.
        if (!bus) {
            self.settle();
            return;
        }
        self.m_bus = bus;
        // Heard before the first read, so that no change between the two
        // is missed.
        self.m_subscription = g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged",
            PORTAL_PATH, APPEARANCE_NAMESPACE, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, data, nullptr);
        self.read("ReadOne", on_read_one);
    });
}

void ColorSchemeFollower::read(char const* method, GAsyncReadyCallback then)
{
    g_dbus_connection_call(m_bus, PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, method,
        g_variant_new("(ss)", APPEARANCE_NAMESPACE, COLOR_SCHEME_KEY), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, PORTAL_CALL_TIMEOUT_MS, m_cancellable, then, this);
}

void ColorSchemeFollower::on_read_one(GObject* bus, GAsyncResult* result, gpointer data) noexcept
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<ColorSchemeFollower*>(data);
        // A portal older than ReadOne answers Read, with the value wrapped
        // once more; one that is not there at all is not asked twice.
        if (!reply && !is_no_portal(error))
            self.read("Read", on_read);
        else
            self.answered(reply);
    });
    g_clear_error(&error);
    if (reply)
        g_variant_unref(reply);
}

void ColorSchemeFollower::on_read(GObject* bus, GAsyncResult* result, gpointer data) noexcept
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    g_clear_error(&error);
    guarded(CALLBACK_NAME, [&] { static_cast<ColorSchemeFollower*>(data)->answered(reply); });
    if (reply)
        g_variant_unref(reply);
}

void ColorSchemeFollower::answered(GVariant* reply)
{
    if (!m_changed) {
        std::optional<std::uint32_t> scheme;
        if (reply) {
            GVariant* value = g_variant_get_child_value(reply, 0);
            scheme = color_scheme_in(value);
            g_variant_unref(value);
        }
        apply(scheme);
    }
    settle();
}

void ColorSchemeFollower::on_setting_changed(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
    GVariant* parameters, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
            return;
        gchar const* name_space = nullptr;
        gchar const* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        if (std::strcmp(name_space, APPEARANCE_NAMESPACE) == 0 && std::strcmp(key, COLOR_SCHEME_KEY) == 0) {
            auto& self = *static_cast<ColorSchemeFollower*>(data);
            self.m_changed = true;
            self.apply(color_scheme_in(value));
            self.settle();
        }
        g_variant_unref(value);
    });
}

void ColorSchemeFollower::apply(std::optional<std::uint32_t> color_scheme)
{
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return;
    gboolean current = FALSE;
    g_object_get(settings, PREFER_DARK_SETTING, &current, nullptr);
    bool wanted = false;
    switch (dark_preference(color_scheme, m_user_theme)) {
    case DarkPreference::Dark:
        if (!m_users_own)
            m_users_own = current != FALSE;
        wanted = true;
        break;
    case DarkPreference::UsersOwn:
        // Never set by the client: it is the user's already.
        if (!m_users_own)
            return;
        wanted = *m_users_own;
        break;
    }
    // Each change reloads the theme and tells every page.
    if ((current != FALSE) != wanted)
        g_object_set(settings, PREFER_DARK_SETTING, wanted ? TRUE : FALSE, nullptr);
}

void ColorSchemeFollower::settle()
{
    if (m_settled)
        return;
    m_settled = true;
    auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (auto& then : waiting)
        then();
}

}
