#pragma once

// The unread count that the service's page shows in its title, on the
// client's launcher entry: docks and task bars that speak the launcher
// entry protocol (com.canonical.Unity.LauncherEntry) draw it on the
// client's icon. The core reads the count (unread_count.hpp); this sends
// it, only when it changes, for the desktop entry the client is known by.
//
// Docks forget a count when the connection that sent it closes, so every
// update goes out on the process's session bus connection, which stays
// open while the client runs. That connection is made only when there is a
// first count to show, and never waited for.
//
// Lives on the GTK main thread; owned by GtkApp beside the view it reads.

#include "unread_count.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mirtelo::shell::gtk {

class GtkWebView;

class LauncherCount {
public:
    LauncherCount(GtkWebView& view, std::string const& application_identifier);
    ~LauncherCount();
    LauncherCount(LauncherCount const&) = delete;
    LauncherCount& operator=(LauncherCount const&) = delete;

private:
    static void on_title(GObject*, GParamSpec*, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static void on_bus(GObject*, GAsyncResult*, gpointer self) noexcept;

    void page_changed();
    void send();

    GtkWebView& m_view;
    std::string m_app_uri;
    std::string m_object_path;
    // The number the launcher should show, nothing for none: "(99+)"
    // shows as 99, the launcher entry carrying a plain number.
    std::optional<std::int64_t> m_wanted;
    std::optional<std::int64_t> m_sent;
    GCancellable* m_cancellable { nullptr };
    GDBusConnection* m_bus { nullptr };
    bool m_connecting { false };
};

}
