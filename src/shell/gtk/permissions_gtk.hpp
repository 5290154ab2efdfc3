#pragma once

// The web platform's permissions in the GTK window: every request of the
// engine goes through the core's PermissionDesk, which grants, refuses, or
// has the user asked in a question over the window. Notifications are the
// engine's own, sent to the session's notification service in the
// application's name; a click on one brings the window forward.
//
// Lives on the GTK main thread; owned by GtkApp, beside the view it
// watches, and gone before the window.

#include "web_permissions.hpp"

#include <webkit2/webkit2.h>

#include <map>
#include <string>

namespace mirtelo::shell::gtk {

class GtkWebView;

class PagePermissions {
public:
    PagePermissions(GtkWebView& view, GtkWindow* window);
    ~PagePermissions();
    PagePermissions(PagePermissions const&) = delete;
    PagePermissions& operator=(PagePermissions const&) = delete;

    // The question on screen now, or nothing.
    GtkWidget* question() const { return m_question; }

private:
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self) noexcept;
    static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer self) noexcept;
    static void on_notification_clicked(WebKitNotification*, gpointer window) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;
    static void on_answer(GtkDialog*, gint response, gpointer self) noexcept;

    void handle(WebKitPermissionRequest*);
    void settle(PermissionDesk::RequestId, bool granted);
    void ask_next();
    void page_left();
    void close_question();

    GtkWebView& m_view;
    GtkWindow* m_window;
    PermissionDesk m_desk;
    PermissionDesk::RequestId m_next_id { 1 };
    // The engine's requests that wait for the user, each with a reference.
    std::map<PermissionDesk::RequestId, WebKitPermissionRequest*> m_waiting;
    GtkWidget* m_question { nullptr };
};

// Names the process for the desktop before the engine starts: the
// application name that notifications carry, and the application id from
// which the engine derives their desktop entry, so that the desktop shows
// them with the client's icon and lets the user silence them.
void name_application(std::string const& identifier, std::string const& name);

// Whether the session has a notification service to show the engine's
// notifications (the portal's, in a sandbox): a service that is running, or
// one that the bus would start.
bool session_shows_notifications();

}
