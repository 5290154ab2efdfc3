#include "permissions_gtk.hpp"

#include "glib_support.hpp"
#include "gtk_web_view.hpp"

#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstring>
#include <utility>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "a page's permission request";
constexpr int BUS_CALL_TIMEOUT_MS = 1000;

WebPermissions kinds_of(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return WebPermission::Notifications;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        WebPermissions kinds;
        if (webkit_user_media_permission_is_for_display_device(media))
            kinds.add(WebPermission::ScreenSharing);
        if (webkit_user_media_permission_is_for_video_device(media))
            kinds.add(WebPermission::Camera);
        if (webkit_user_media_permission_is_for_audio_device(media))
            kinds.add(WebPermission::Microphone);
        // A capture of nothing the client knows is no capture it lets go.
        return kinds.empty() ? WebPermissions(WebPermission::Other) : kinds;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return WebPermission::Location;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return WebPermission::ClipboardRead;
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return WebPermission::PointerLock;
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return WebPermission::DeviceList;
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
        return WebPermission::StorageAccess;
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
        return WebPermission::MediaKeys;
    return WebPermission::Other;
}

bool bus_has_name(GDBusConnection* bus, char const* name)
{
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS, nullptr, &error);
    g_clear_error(&error);
    gboolean has_owner = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
    }
    if (has_owner)
        return true;
    // A desktop may start its notification service only when it is first
    // needed.
    GVariant* activatable = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, BUS_CALL_TIMEOUT_MS, nullptr, &error);
    g_clear_error(&error);
    if (!activatable)
        return false;
    bool found = false;
    GVariantIter* names = nullptr;
    g_variant_get(activatable, "(as)", &names);
    gchar const* each = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &each))
        found = std::strcmp(each, name) == 0;
    g_variant_iter_free(names);
    g_variant_unref(activatable);
    return found;
}

}

void name_application(std::string const& identifier, std::string const& name)
{
    // Both are read once by whoever reads them first; a second call in the
    // same process (a test's second window) changes nothing.
    static bool named = false;
    if (std::exchange(named, true))
        return;
    g_set_application_name(name.c_str());
    // Not registered on the bus and never run: the engine only reads its
    // id, as the desktop entry of its notifications. Kept for the process.
    if (!g_application_get_default() && g_application_id_is_valid(identifier.c_str()))
        g_application_set_default(g_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE));
}

bool session_shows_notifications()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus)
        return false;
    // In a sandbox the engine goes through the desktop portal instead.
    bool const sandboxed = g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
    bool const shows = bus_has_name(bus, sandboxed ? "org.freedesktop.portal.Desktop" : "org.freedesktop.Notifications");
    g_object_unref(bus);
    return shows;
}

PagePermissions::PagePermissions(GtkWebView& view, GtkWindow* window)
    : m_view(view)
    , m_window(window)
{
    auto* widget = m_view.widget();
    g_signal_connect(widget, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(widget, "show-notification", G_CALLBACK(on_show_notification), this);
    g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(widget, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

PagePermissions::~PagePermissions()
{
    g_signal_handlers_disconnect_by_data(m_view.widget(), this);
    close_question();
    // Nobody is left to answer: a request nobody answers is refused.
    for (auto& [id, request] : m_waiting) {
        webkit_permission_request_deny(request);
        g_object_unref(request);
    }
}

gboolean PagePermissions::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) noexcept
{
    bool handled = false;
    guarded(CALLBACK_NAME, [&] {
        static_cast<PagePermissions*>(data)->handle(request);
        handled = true;
    });
    // An exception leaves the request to the engine, which refuses it.
    return handled;
}

void PagePermissions::handle(WebKitPermissionRequest* request)
{
    auto const kinds = kinds_of(request);
    // Granted, the page would believe its notifications were shown.
    if (kinds == WebPermissions(WebPermission::Notifications) && !session_shows_notifications()) {
        webkit_permission_request_deny(request);
        return;
    }
    auto const id = m_next_id++;
    switch (m_desk.request(id, kinds, m_view.committed_url())) {
    case PermissionDesk::Verdict::Grant:
        webkit_permission_request_allow(request);
        return;
    case PermissionDesk::Verdict::Refuse:
        webkit_permission_request_deny(request);
        return;
    case PermissionDesk::Verdict::Wait:
        m_waiting.emplace(id, WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
        ask_next();
        return;
    }
}

void PagePermissions::settle(PermissionDesk::RequestId id, bool granted)
{
    auto found = m_waiting.find(id);
    if (found == m_waiting.end())
        return;
    auto* request = found->second;
    m_waiting.erase(found);
    if (granted)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    g_object_unref(request);
}

void PagePermissions::ask_next()
{
    auto question = m_desk.question_to_show();
    if (!question)
        return;
    m_question = gtk_message_dialog_new(m_window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question->text.c_str());
    gtk_window_set_title(GTK_WINDOW(m_question), question->text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(m_question), std::string(PERMISSION_REFUSE).c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(m_question), std::string(PERMISSION_ALLOW).c_str(), GTK_RESPONSE_ACCEPT);
    // A reflexive Return gives nothing away.
    gtk_dialog_set_default_response(GTK_DIALOG(m_question), GTK_RESPONSE_REJECT);
    g_signal_connect(m_question, "response", G_CALLBACK(on_answer), this);
    g_signal_connect(m_question, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_question);
    gtk_widget_show(m_question);
}

void PagePermissions::on_answer(GtkDialog*, gint response, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<PagePermissions*>(data);
        self.close_question();
        // Only "Permitir" allows: "Não permitir", Escape and closing the
        // question all refuse.
        auto const answer = response == GTK_RESPONSE_ACCEPT ? PermissionAnswer::Allow : PermissionAnswer::Refuse;
        for (auto const& settled : self.m_desk.answered(answer))
            self.settle(settled.id, settled.granted);
        self.ask_next();
    });
}

void PagePermissions::close_question()
{
    if (!m_question)
        return;
    g_signal_handlers_disconnect_by_data(m_question, this);
    gtk_widget_destroy(m_question);
    m_question = nullptr;
}

void PagePermissions::page_left()
{
    close_question();
    for (auto id : m_desk.page_left())
        settle(id, false);
}

void PagePermissions::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    // Another document has replaced the page that asked.
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    guarded(CALLBACK_NAME, [&] { static_cast<PagePermissions*>(data)->page_left(); });
}

void PagePermissions::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<PagePermissions*>(data)->page_left(); });
}

gboolean PagePermissions::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        // Held by the window only as long as the window lives.
        g_signal_connect_object(notification, "clicked", G_CALLBACK(on_notification_clicked),
            static_cast<PagePermissions*>(data)->m_window, static_cast<GConnectFlags>(0));
    });
    // The engine shows it, on the session's notification service.
    return FALSE;
}

void PagePermissions::on_notification_clicked(WebKitNotification*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto* window = GTK_WINDOW(data);
        gtk_window_deiconify(window);
#ifdef GDK_WINDOWING_X11
        // The click on the notification is the user's action; on X11 its
        // time lets the window manager hand the window the focus.
        auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
            gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
            return;
        }
#endif
        gtk_window_present(window);
    });
}

}
