#pragma once

// The desktop's light or dark preference, read from the desktop's settings
// portal and given to GTK's "prefer dark" setting, which the web engine
// follows for the pages' prefers-color-scheme (it reads no portal itself)
// and the window's own parts follow too.
//
// Part of the executable's half: it starts before the first frame so that
// the answer is in by the time the first page of the service loads, and
// the read never waits: the bus connection and every call are
// asynchronous, answered on the GTK main loop. It lives on the GTK main
// thread; the engine's half takes it over with the window.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirtelo::shell::gtk {

class ColorSchemeFollower {
public:
    // Starts reading the portal and follows its changes from then on. Call
    // after GTK has opened the display and before anything sets GTK_THEME
    // for the client's own purposes: a theme named there by the user wins
    // over the desktop's preference.
    static std::unique_ptr<ColorSchemeFollower> start();

    ~ColorSchemeFollower();
    ColorSchemeFollower(ColorSchemeFollower const&) = delete;
    ColorSchemeFollower& operator=(ColorSchemeFollower const&) = delete;

    // Whether the preference at start is known: the portal answered, or
    // there is no portal (or nothing it could say would change anything).
    bool settled() const { return m_settled; }
    // Calls `then` once the preference at start is known, at once if it is.
    void when_settled(std::function<void()> then);

private:
    ColorSchemeFollower() = default;

    static void on_bus(GObject*, GAsyncResult*, gpointer self) noexcept;
    static void on_read_one(GObject*, GAsyncResult*, gpointer self) noexcept;
    static void on_read(GObject*, GAsyncResult*, gpointer self) noexcept;
    static void on_setting_changed(GDBusConnection*, gchar const* sender, gchar const* path, gchar const* interface,
        gchar const* signal, GVariant* parameters, gpointer self) noexcept;

    void read(char const* method, GAsyncReadyCallback then);
    // A reply to ReadOne or Read: the value, or nothing with the error.
    void answered(GVariant* reply);
    void apply(std::optional<std::uint32_t> color_scheme);
    void settle();

    std::optional<std::string> m_user_theme;
    GCancellable* m_cancellable { nullptr };
    GDBusConnection* m_bus { nullptr };
    guint m_subscription { 0 };
    // A change announced before the first read came back is newer than
    // whatever that read says.
    bool m_changed { false };
    bool m_settled { false };
    std::vector<std::function<void()>> m_waiting;
    // The user's own "prefer dark", kept from before the client first set
    // it, to go back to when the desktop no longer asks for dark.
    std::optional<bool> m_users_own;
};

}
