#pragma once

// Bringing the window forward for the launch that asked for it. A desktop
// lets a window take the focus only when the user's action stands behind
// it, and the launcher passes that proof to the program it starts: on X11
// a startup notification id (DESKTOP_STARTUP_ID) that carries the time of
// the action, on Wayland an activation token (XDG_ACTIVATION_TOKEN) that
// the window hands to the compositor through xdg-activation-v1. A later
// launch gives its proof to the running client, whose window is the one
// that must come forward.
//
// Everything here runs on the main thread.

#include <gtk/gtk.h>

#include <string>

namespace mirtelo::shell::gtk {

// Whether GDK talks to a Wayland compositor rather than an X server.
bool is_wayland_display(GdkDisplay* display);

// The proof that this process was launched with, or empty. Reads the
// Wayland token first and the X11 id otherwise, and clears the Wayland
// token from the environment, which GTK 3 never reads: the engine's
// processes and the browser that a link opens must not inherit a token
// that has been spent. DESKTOP_STARTUP_ID stays for gtk_init, which takes
// it over and clears it itself. Called before GTK starts.
std::string take_launch_token();

// Hands this process's own Wayland token to GDK, which spends it when the
// window first maps. On X11 GDK has read DESKTOP_STARTUP_ID already.
// Called after gtk_init, before the window is shown.
void adopt_launch_token(std::string const& token);

// Brings the running window forward for a later launch with its token
// (empty when the launch had none).
void bring_forward(GtkWindow* window, std::string const& token);

}
