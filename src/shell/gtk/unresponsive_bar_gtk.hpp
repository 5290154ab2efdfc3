#pragma once

// The bar that tells the user a page has stopped answering. A page that
// never yields its thread leaves its last frame on screen, which looks like
// a working page; the engine notices when its process stops answering and
// this turns that into words and a way out. Lives on the GTK main thread;
// owned by GtkApp, together with the view it watches.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

namespace mirtelo::shell::gtk {

// How long the engine must have found the page unresponsive before the
// user is told: a page that is only busy for a moment is left alone.
inline constexpr std::chrono::milliseconds UNRESPONSIVE_GRACE { 2000 };
// After "wait", how long before the user is asked again.
inline constexpr std::chrono::milliseconds UNRESPONSIVE_WAIT_AGAIN { 10000 };

class UnresponsiveBar {
public:
    explicit UnresponsiveBar(WebKitWebView* view);
    ~UnresponsiveBar();
    UnresponsiveBar(UnresponsiveBar const&) = delete;
    UnresponsiveBar& operator=(UnresponsiveBar const&) = delete;

    // The bar, hidden until needed; the window packs it above the view.
    GtkWidget* widget() const { return m_bar; }
    bool shown() const;

private:
    static void on_responsive_changed(GObject*, GParamSpec*, gpointer self) noexcept;
    static void on_response(GtkInfoBar*, gint response, gpointer self) noexcept;
    static gboolean on_grace_over(gpointer self) noexcept;
    static gboolean on_idle_reload(gpointer self) noexcept;
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) noexcept;

    void watch(std::chrono::milliseconds delay);
    void stop_watching();
    void hide();

    WebKitWebView* m_view;
    GtkWidget* m_bar;
    guint m_timer { 0 };
    std::string m_reload_address;
    guint m_idle_reload { 0 };
};

}
