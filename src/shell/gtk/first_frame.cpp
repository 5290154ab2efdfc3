#include "first_frame.hpp"

#include "activation_gtk.hpp"

#include "build_settings.hpp"
#include "config.hpp"
#include "first_look.hpp"
#include "glib_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The empty theme's resource, compiled from first_frame_theme.gresource.xml.
extern "C" void mirtelo_first_frame_theme_register_resource(void);

namespace mirtelo::shell::gtk {

namespace {

// The web view draws without compositing, so this process never makes a GL
// context of its own; yet GDK probes GL while it opens an X11 display,
// loading the GL driver to choose visuals, which took half the time to the
// first frame. GDK_GL=disable is how GTK 3 lets a program skip that. GDK
// reads it once, while the display opens, so it is taken back at once:
// every child (the engine's processes, the browser a link opens, the file
// manager, a print backend) inherits the environment the user started the
// client with. A value the user set is theirs and stays.
template<typename Open>
bool without_gl_probe(Open&& open)
{
    if (g_getenv("GDK_GL"))
        return open();
    g_setenv("GDK_GL", "disable", TRUE);
    bool const opened = open();
    g_unsetenv("GDK_GL");
    return opened;
}

// Parsing the theme's style sheet was the largest cost left before the
// first frame, about 40 ms, and on X11 that frame shows nothing the theme
// draws: only the window's own background and the logo (the window manager
// draws the frame around it). So the window starts on an empty theme built
// into the executable, found by name where GTK looks first, and the user's
// theme takes its place as soon as the frame is on screen. GTK reads
// GTK_THEME only when it chooses a theme, so taking it back and announcing
// the theme setting again loads the user's theme, which also keeps
// following the desktop's setting afterwards; no child ever sees the name.
// On Wayland GTK draws the window's title bar with the theme from the first
// frame, so it starts with the user's theme there; a theme the user named
// in GTK_THEME is theirs and is never replaced.
class FirstFrameTheme {
public:
    explicit FirstFrameTheme(GdkDisplay* display)
    {
        if (is_wayland_display(display) || g_getenv("GTK_THEME"))
            return;
        mirtelo_first_frame_theme_register_resource();
        g_setenv("GTK_THEME", "Mirtelo-first-frame", TRUE);
        m_replaced = true;
    }

    ~FirstFrameTheme()
    {
        if (!m_replaced)
            return;
        g_unsetenv("GTK_THEME");
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_notify(G_OBJECT(settings), "gtk-theme-name");
    }

    FirstFrameTheme(FirstFrameTheme const&) = delete;
    FirstFrameTheme& operator=(FirstFrameTheme const&) = delete;

private:
    bool m_replaced { false };
};

// How long the engine's start waits for the window's first frame.
constexpr guint FIRST_FRAME_WAIT_MS = 500;

// The window paints this colour before the web process has drawn anything,
// so no white frame ever shows.
void set_window_background(GtkWindow* window, Color color)
{
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.3f); }",
        color.red, color.green, color.blue, color.alpha / 255.0);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
        GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The CSS background covers only what GTK paints. Between the server
// mapping the window and GTK's first frame, the server shows the native
// window's own background, which GTK leaves unset (black, or whatever was
// behind the window); setting it makes the very first frame #070B14 too.
// GDK still honours this call on X11; it has no replacement in GTK 3.
// A Wayland compositor shows a window only from its first buffer, which
// GTK draws with the CSS background: there is nothing to set there.
void set_native_background(GtkWindow* window, GdkRGBA const& color)
{
    if (is_wayland_display(gtk_widget_get_display(GTK_WIDGET(window))))
        return;
    gtk_widget_realize(GTK_WIDGET(window));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(GTK_WIDGET(window)), &color);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void set_window_icon(GtkWindow* window, WindowIcon const& icon)
{
    // The pixels are constant data of the executable; the pixbuf only
    // borrows them.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
}

void apply_window_record(GtkWindow* window, WindowRecord const& record)
{
    gtk_window_set_title(window, record.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(record.inner_size.width), static_cast<int>(record.inner_size.height));
    GdkGeometry geometry {};
    int hints = 0;
    if (record.min_inner_size) {
        geometry.min_width = static_cast<int>(record.min_inner_size->width);
        geometry.min_height = static_cast<int>(record.min_inner_size->height);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (record.max_inner_size) {
        geometry.max_width = static_cast<int>(record.max_inner_size->width);
        geometry.max_height = static_cast<int>(record.max_inner_size->height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (record.centered)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (record.position)
        gtk_window_move(window, static_cast<int>(record.position->x), static_cast<int>(record.position->y));

    gtk_window_set_resizable(window, record.resizable);
    gtk_window_set_decorated(window, record.decorations);
    gtk_window_set_deletable(window, record.closable);
    gtk_window_set_accept_focus(window, record.focusable);
    gtk_window_set_focus_on_map(window, record.focus_on_create);
    gtk_window_set_keep_above(window, record.always_on_top);
    gtk_window_set_keep_below(window, record.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, record.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, record.skip_taskbar);
    if (record.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (record.maximized)
        gtk_window_maximize(window);
    if (record.fullscreen)
        gtk_window_fullscreen(window);
    set_window_background(window, record.background_color);
}


// Bounded: a window that is never drawn (off screen, or a display that
// draws nothing) must not hold the engine back.
void wait_for_first_frame(GtkWindow* const& window)
{
    struct Wait {
        bool drawn { false };
        bool timed_out { false };
    } wait;
    auto const drawn = g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
        static_cast<Wait*>(data)->drawn = true;
        return FALSE;
    }), &wait);
    guint const timeout = g_timeout_add(FIRST_FRAME_WAIT_MS, +[](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
    }, &wait);
    while (window && !wait.drawn && !wait.timed_out)
        g_main_context_iteration(nullptr, TRUE);
    if (!wait.timed_out)
        g_source_remove(timeout);
    if (window)
        g_signal_handler_disconnect(window, drawn);
}

}

GdkRGBA to_gdk(Color color)
{
    return GdkRGBA { color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0 };
}

namespace {

Result<void> make_private(std::string const& folder)
{
    // The mode is applied to every folder that this creates, parents
    // included; the umask cannot add to it.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return make_error("cannot create the profile folder " + folder + ": " + std::strerror(errno));
    // Changed through a descriptor of the folder that was checked, so the
    // path cannot be swapped between the check and the change.
    int const fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return make_error("cannot open the profile folder " + folder + ": " + std::strerror(errno));
    struct stat status {};
    std::string problem;
    if (fstat(fd, &status) != 0)
        problem = std::strerror(errno);
    else if (status.st_uid != geteuid())
        problem = "it belongs to another user";
    else if ((status.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
        problem = std::strerror(errno);
    close(fd);
    if (!problem.empty())
        return make_error("cannot make the profile folder " + folder + " private: " + problem);
    return {};
}

}

Result<void> make_profile_private(ProfileFolders const& folders)
{
    if (auto data = make_private(folders.data); !data)
        return data;
    return make_private(folders.cache);
}

ProfileFolders profile_folders(std::string_view application_identifier)
{
    std::string const id(application_identifier);
    GCharPtr data(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
    GCharPtr cache(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
    return { data.get(), cache.get() };
}

Result<void> open_display(std::string const& application_identifier)
{
    // The window's class and application id are the identifier, which also
    // names the desktop entry, so docks group the window under its icon.
    // On Wayland GDK sends the program name as the app id; the class is
    // X11's WM_CLASS, which gtk_init derives capitalised from the name: set
    // it after.
    g_set_prgname(application_identifier.c_str());
    bool const opened = without_gl_probe([] { return gtk_init_check(nullptr, nullptr); });
    if (!opened)
        return make_error("cannot open the display: GTK could not be initialised (is DISPLAY set?)");
    gdk_set_program_class(application_identifier.c_str());
    return {};
}

FirstFrame::~FirstFrame()
{
    if (window)
        g_signal_handlers_disconnect_by_data(window, &window);
}

Result<std::unique_ptr<FirstFrame>> show_first_frame(AppContext const& context, std::function<void(GtkWindow*)> const& created)
{
    std::unique_ptr<FirstFrame> frame;
    FirstFrameTheme const theme(gdk_display_get_default());
    for (auto const& record : context.config.windows) {
        if (!record.create_at_start)
            continue;
        if (frame)
            return make_error("this shell holds one window; \"" + record.label + "\" would be a second");
        frame = std::make_unique<FirstFrame>();
        frame->record = &record;
        auto& window = frame->window;
        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        apply_window_record(window, record);
        set_window_icon(window, context.default_window_icon);
        frame->column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), frame->column);
        g_signal_connect(window, "destroy", G_CALLBACK(gtk_widget_destroyed), &window);
        set_native_background(window, to_gdk(record.background_color));
        if (created)
            created(window);

        // Starting the engine takes longer than the window needs for its
        // first frame, so the window comes first: with the start page's
        // first look where the start page is what comes first, and the
        // background colour otherwise.
        frame->start_address = resolve_start_address(record.start_address, BUILT_IN_ORIGIN);
        if (build::FIRST_LOOK && frame->start_address == std::string(BUILT_IN_ORIGIN) + "/") {
            auto stored = context.assets.get("/logo.png");
            if (stored && *stored)
                frame->look = draw_first_look(window, **stored);
        }
        if (record.visible) {
            gtk_widget_show_all(GTK_WIDGET(window));
            wait_for_first_frame(window);
        }
    }
    return frame;
}

}
