#include "activation_gtk.hpp"

#include <glib.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace mirtelo::shell::gtk {

bool is_wayland_display([[maybe_unused]] GdkDisplay* display)
{
#ifdef GDK_WINDOWING_WAYLAND
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

std::string take_launch_token()
{
    std::string token;
    if (char const* wayland = g_getenv("XDG_ACTIVATION_TOKEN"); wayland && *wayland)
        token = wayland;
    else if (char const* x11 = g_getenv("DESKTOP_STARTUP_ID"))
        token = x11;
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    return token;
}

void adopt_launch_token(std::string const& token)
{
    GdkDisplay* display = gdk_display_get_default();
    if (token.empty() || !is_wayland_display(display) || !g_utf8_validate(token.c_str(), -1, nullptr))
        return;
#ifdef GDK_WINDOWING_WAYLAND
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
}

void bring_forward(GtkWindow* window, std::string const& token)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (is_wayland_display(display)) {
        // Without a token GDK asks the compositor for one in the name of
        // the seat's last input, and reads the seat without looking: on a
        // compositor that offers activation but has no seat, presenting
        // would end the client. With no seat no user asked for the window.
        if (token.empty() && !gdk_display_get_default_seat(display))
            return;
        // Presenting spends the display's token on this window's surface
        // (xdg_activation_v1.activate). Without a token GDK asks the
        // compositor for one of its own, which a compositor may refuse to
        // honour; where the compositor offers no activation at all,
        // nothing comes forward and the launch has still been served.
        adopt_launch_token(token);
        gtk_window_present(window);
        return;
    }
    // X11: the id carries the time of the user's action, which lets the
    // window manager give the window the focus.
    if (!token.empty())
        gtk_window_set_startup_id(window, token.c_str());
    gtk_window_present(window);
}

}
