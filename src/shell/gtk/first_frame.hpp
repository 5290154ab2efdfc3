#pragma once

// The part of the GTK backend that comes before the web engine: the display,
// the window and its first frame. Nothing here touches the engine, so the
// executable that draws the first frame does not have to load it first
// (engine_module.hpp). Everything runs on the GTK main thread.

#include "context.hpp"
#include "result.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirtelo::shell::gtk {

// The built-in content origin on this platform: a scheme of the shell's own.
inline constexpr char const* BUILT_IN_SCHEME = "app";
inline constexpr char const* BUILT_IN_ORIGIN = "app://localhost";

class FirstLook;

// The data folder and cache folder of the web view's profile.
struct ProfileFolders {
    std::string data;
    std::string cache;
};
ProfileFolders profile_folders(std::string_view application_identifier);

// Makes both folders of the profile private before the engine gets them:
// each is created 0700 where it is missing (with any parent that is
// missing, also 0700), and one that exists with access for the group or
// others is made 0700. Nothing inside is then reachable by another user,
// whatever mode the engine gives its files. Fails for a folder that is not
// a folder or that belongs to another user.
Result<void> make_profile_private(ProfileFolders const&);

GdkRGBA to_gdk(Color color);

// Opens the display under the application identifier (the window's class
// and application id, so docks group the window under its desktop entry).
// Fails when GTK cannot start, for instance without a display.
Result<void> open_display(std::string const& application_identifier);

// A window made from its record before the engine starts. The window is
// cleared here when it is destroyed meanwhile (the user closed it while it
// drew its first frame).
struct FirstFrame {
    WindowRecord const* record { nullptr };
    GtkWindow* window { nullptr };
    // The window's only child: the engine packs its bar and view into it.
    GtkWidget* column { nullptr };
    // The start page's first look, where the window opens on the start page.
    FirstLook* look { nullptr };
    // The record's start address resolved against the built-in origin.
    std::string start_address;

    FirstFrame() = default;
    FirstFrame(FirstFrame const&) = delete;
    FirstFrame& operator=(FirstFrame const&) = delete;
    ~FirstFrame();
};

// Makes the window of the one record created at start (nothing when there is
// none; an error when there are two), with its title, sizes, states, icon
// and background, calls `created` with it, and if it is visible shows it and
// waits until it has drawn its first frame, with the start page's logo where
// it opens on the start page. The wait is bounded: a window that is never
// drawn must not hold the engine back.
Result<std::unique_ptr<FirstFrame>> show_first_frame(AppContext const& context,
    std::function<void(GtkWindow*)> const& created = {});

}
