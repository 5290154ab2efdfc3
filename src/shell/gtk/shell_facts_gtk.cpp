/*
 * Answers questions about the GTK window, its web view, the monitors, the pointer, the desktop's
 * folders and image data by reading the toolkit afresh at each call, so that no answer is cached.
 * Window queries start from a label, which is turned into the toplevel that holds the view at that
 * moment; positions and sizes then go through shared helpers that turn GTK's logical pixels into
 * physical ones. Image files are read whole and passed to the in-memory decoder, whose size limit
 * is applied before decoding and again before pixels are copied. The only state that changes
 * between calls is a pair of flags for the developer tools, one of which a signal handler clears.
 */
#include "shell_facts_gtk.hpp"

#include "glib_support.hpp"
#include "gtk_web_view.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace mirtelo::shell::gtk {

namespace {

// The core keeps no image larger than this; refusing it before decoding
// keeps a small file that unpacks into gigabytes from being unpacked.
constexpr std::uint64_t MAX_IMAGE_PIXEL_BYTES = 64 * 1024 * 1024;
// Encoded image files are read whole; nothing sensible is larger.
constexpr goffset MAX_IMAGE_FILE_BYTES = 64 * 1024 * 1024;

// Takes ownership of the error: the message is copied out before the GError is freed, so the
// caller's pointer must not be used afterwards. A null error is fine and yields the fallback text,
// which must not be null itself.
Error from_gerror(GError* error, char const* fallback)
{
    auto message = std::string(error && error->message ? error->message : fallback);
    g_clear_error(&error);
    return make_error(std::move(message));
}

// A zero or negative length becomes 0; without the test, -1 cast to unsigned would turn into a
// length of about four billion. For example, 800 at scale 2 gives 1600.
std::uint32_t physical(int logical, int scale)
{
    return logical > 0 ? static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale) : 0;
}

// Unlike sizes, positions keep their sign, since a window may start left of or above the origin: x
// = -100 at scale 2 gives -200.
PhysicalPosition physical_position(int x, int y, int scale)
{
    return { static_cast<std::int32_t>(x * scale), static_cast<std::int32_t>(y * scale) };
}

PhysicalSize physical_size(int width, int height, int scale)
{
    return { physical(width, scale), physical(height, scale) };
}

// A window that is not realized yet has no GdkWindow, and so counts as being in none of these
// states.
bool has_state(GdkWindow* window, GdkWindowState state)
{
    return window && (gdk_window_get_state(window) & state) != 0;
}

// Dark when either the application's preference asks for it or the theme's name ends in "-dark",
// in any case: "Adwaita-dark" matches, plain "dark" is too short. The comparison may read the
// suffix through data() because the suffix ends where the null-terminated name ends.
WindowTheme current_theme()
{
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
        "gtk-theme-name", &theme_name, nullptr);
    // g_object_get returns a newly allocated string, which this pointer frees; it has to live as
    // long as the view made from it below.
    GCharPtr name(theme_name);
    std::string_view const theme(name ? name.get() : "");
    bool const dark_theme = theme.size() >= 5 && g_ascii_strcasecmp(theme.substr(theme.size() - 5).data(), "-dark") == 0;
    return prefer_dark || dark_theme ? WindowTheme::Dark : WindowTheme::Light;
}

// Where each directory kind lives on a desktop that follows the XDG base
// directory and user directory conventions.
enum class Place {
    Home, Cache, Config, Data, Temp, Runtime, Executables, Fonts,
    AppCache, AppConfig, AppData, AppLog,
    UserDirectory, // the special folder named beside it
    None,          // the client has no such folder
};

// One row of the lookup table. The user_directory field is read only when place is UserDirectory;
// the other rows fill it with G_USER_N_DIRECTORIES, which is GLib's count of such folders and not
// a folder.
struct DirectoryPlace {
    std::string_view kind;
    Place place;
    GUserDirectory user_directory;
};

// The names are matched exactly, including case. Some share a folder: "appData" and "appLocalData"
// lead to one place, as do "data" and "localData", because the XDG conventions make no difference
// between roaming and local data. A new Place also needs its case in directory().
constexpr DirectoryPlace DIRECTORY_PLACES[] = {
    { "appCache", Place::AppCache, G_USER_N_DIRECTORIES },
    { "appConfig", Place::AppConfig, G_USER_N_DIRECTORIES },
    { "appData", Place::AppData, G_USER_N_DIRECTORIES },
    { "appLocalData", Place::AppData, G_USER_N_DIRECTORIES },
    { "appLog", Place::AppLog, G_USER_N_DIRECTORIES },
    { "audio", Place::UserDirectory, G_USER_DIRECTORY_MUSIC },
    { "cache", Place::Cache, G_USER_N_DIRECTORIES },
    { "config", Place::Config, G_USER_N_DIRECTORIES },
    { "data", Place::Data, G_USER_N_DIRECTORIES },
    { "desktop", Place::UserDirectory, G_USER_DIRECTORY_DESKTOP },
    { "document", Place::UserDirectory, G_USER_DIRECTORY_DOCUMENTS },
    { "download", Place::UserDirectory, G_USER_DIRECTORY_DOWNLOAD },
    { "executable", Place::Executables, G_USER_N_DIRECTORIES },
    { "font", Place::Fonts, G_USER_N_DIRECTORIES },
    { "home", Place::Home, G_USER_N_DIRECTORIES },
    { "localData", Place::Data, G_USER_N_DIRECTORIES },
    { "picture", Place::UserDirectory, G_USER_DIRECTORY_PICTURES },
    { "public", Place::UserDirectory, G_USER_DIRECTORY_PUBLIC_SHARE },
    // Every resource of the client is built into the executable.
    { "resource", Place::None, G_USER_N_DIRECTORIES },
    { "runtime", Place::Runtime, G_USER_N_DIRECTORIES },
    { "temp", Place::Temp, G_USER_N_DIRECTORIES },
    { "template", Place::UserDirectory, G_USER_DIRECTORY_TEMPLATES },
    { "video", Place::UserDirectory, G_USER_DIRECTORY_VIDEOS },
};

// Joins two or three parts. When third is left out, its null ends GLib's argument list early, so
// only the first two are joined.
std::string build_path(char const* first, char const* second, char const* third = nullptr)
{
    GCharPtr path(g_build_filename(first, second, third, nullptr));
    return path.get();
}

// Straight-alpha RGBA rows from a pixbuf, which stores 8-bit RGB or RGBA,
// not premultiplied, with padded rows.
Result<Image> to_image(GdkPixbuf* pixbuf)
{
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return make_error("the image has a pixel format that is not supported");
    int const width = gdk_pixbuf_get_width(pixbuf);
    int const height = gdk_pixbuf_get_height(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    bool const alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // The pixel loop reads three bytes per pixel, or four with alpha, so fewer channels than that
    // must be refused before it runs.
    if (width <= 0 || height <= 0 || channels < (alpha ? 4 : 3))
        return make_error("the image is empty");
    // The limit is counted in output bytes, four per pixel even for RGB input. 4096 × 4096 comes
    // to exactly 64 MiB and passes; one more column is refused. The product is taken in 64 bits so
    // that it cannot wrap.
    if (std::uint64_t { static_cast<std::uint32_t>(width) } * static_cast<std::uint32_t>(height) * 4 > MAX_IMAGE_PIXEL_BYTES)
        return make_error("the image is too large");

    Image image { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {} };
    image.rgba.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int row = 0; row < height; ++row) {
        // Rows start a stride apart, not width times channels: three RGB pixels take 9 bytes, but
        // the row may occupy 12. Indexing by stride skips the padding, which would otherwise shift
        // every later row.
        guchar const* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        for (int column = 0; column < width; ++column) {
            guchar const* pixel = line + static_cast<std::ptrdiff_t>(column) * channels;
            // An image without alpha gets 255, fully opaque, so the result has four bytes per
            // pixel whatever the source had.
            image.rgba.insert(image.rgba.end(), { pixel[0], pixel[1], pixel[2], alpha ? pixel[3] : guchar { 255 } });
        }
    }
    return image;
}

// Carries the verdict from the loader's signal handler back to decode_image, since the handler has
// no return value to refuse with.
struct SizeGate {
    bool too_large { false };
};

// Told the image's size before the loader allocates its pixels: an image
// that is too large is decoded at 1 × 1 instead, and then refused.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) noexcept
{
    // Negative sizes are clamped to 0 first. Even the largest pair of int values times 4 still
    // fits in 64 bits, so a huge claimed size cannot wrap round to a small one and slip under the
    // limit.
    auto const bytes = std::uint64_t { static_cast<std::uint32_t>(std::max(width, 0)) } * static_cast<std::uint32_t>(std::max(height, 0)) * 4;
    if (bytes > MAX_IMAGE_PIXEL_BYTES) {
        static_cast<SizeGate*>(data)->too_large = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

// Receives the address of m_devtools_open as its data, not the object, which is also the key the
// destructor uses to disconnect it.
void on_inspector_closed(WebKitWebInspector*, gpointer open) noexcept
{
    *static_cast<bool*>(open) = false;
}

}

ShellFactsGtk::ShellFactsGtk(GtkWebView& view, std::string application_identifier, DeliverEvent deliver)
    : m_view(view)
    , m_application_identifier(std::move(application_identifier))
    , m_deliver(std::move(deliver))
{
}

// The inspector belongs to the web view, which outlives this object. A handler left connected
// would write to the freed flag when the tools close later.
ShellFactsGtk::~ShellFactsGtk()
{
    if (m_inspector_connected)
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(m_view.widget()), &m_devtools_open);
}

// Gives null for a foreign label and also for a view that is in no window at present. Callers must
// handle both, and should not keep the pointer beyond the call.
GtkWindow* ShellFactsGtk::window_labelled(std::string_view label) const
{
    if (label != m_view.window_label())
        return nullptr;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(m_view.widget()));
    // For a widget outside any window, GTK returns its topmost ancestor, possibly the widget
    // itself, so the result has to be checked before the cast.
    return toplevel && gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// Holds one label while the view is inside a window and is empty otherwise, so a label listed here
// can be looked up with window().
std::vector<std::string> ShellFactsGtk::window_labels() const
{
    std::string const label(m_view.window_label());
    if (!window_labelled(label))
        return {};
    return { label };
}

std::optional<WindowFacts> ShellFactsGtk::window(std::string_view label) const
{
    GtkWindow* window = window_labelled(label);
    if (!window)
        return std::nullopt;
    GtkWidget* widget = GTK_WIDGET(window);
    // Null until the window is realized. The code below then has no position or window state to
    // read, and falls back to what GTK itself knows.
    GdkWindow* native = gtk_widget_get_window(widget);
    int const scale = gtk_widget_get_scale_factor(widget);

    WindowFacts facts;
    auto const* title = gtk_window_get_title(window);
    facts.title = title ? title : "";
    if (native) {
        // The toplevel's own window is the client area; the frame extents
        // add what the window manager draws around it.
        int x = 0, y = 0;
        // The origin is in root window coordinates, so it compares directly with the frame
        // position read below, once both are scaled.
        gdk_window_get_origin(native, &x, &y);
        facts.inner_position = physical_position(x, y, scale);
        facts.inner_size = physical_size(gdk_window_get_width(native), gdk_window_get_height(native), scale);
        GdkRectangle frame {};
        gdk_window_get_frame_extents(native, &frame);
        facts.outer_position = physical_position(frame.x, frame.y, scale);
        facts.outer_size = physical_size(frame.width, frame.height, scale);
    } else {
        // Before realization there is no frame to measure: inner and outer size are the same, and
        // the two positions keep their initial values.
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        facts.inner_size = facts.outer_size = physical_size(width, height, scale);
    }
    facts.scale_factor = scale;
    facts.theme = current_theme();
    facts.always_on_top = has_state(native, GDK_WINDOW_STATE_ABOVE);
    facts.closable = gtk_window_get_deletable(window);
    facts.decorated = gtk_window_get_decorated(window);
    facts.enabled = gtk_widget_is_sensitive(widget);
    facts.focused = gtk_window_is_active(window);
    facts.fullscreen = has_state(native, GDK_WINDOW_STATE_FULLSCREEN);
    // GTK 3 offers maximize exactly when the window may be resized, and
    // leaves minimizing to the window manager, which always allows it.
    facts.maximizable = gtk_window_get_resizable(window);
    facts.maximized = gtk_window_is_maximized(window);
    facts.minimizable = true;
    facts.minimized = has_state(native, GDK_WINDOW_STATE_ICONIFIED);
    facts.resizable = gtk_window_get_resizable(window);
    facts.visible = gtk_widget_get_visible(widget);
    return facts;
}

// Returns exactly one entry, whether or not the view is in a window. The position comes from the
// widget's allocation and so is not a screen position, unlike those in window().
std::vector<WebviewFacts> ShellFactsGtk::webviews() const
{
    GtkWidget* widget = GTK_WIDGET(m_view.widget());
    GtkAllocation allocation {};
    gtk_widget_get_allocation(widget, &allocation);
    int const scale = gtk_widget_get_scale_factor(widget);
    return { WebviewFacts {
        .label = std::string(m_view.label()),
        .window_label = std::string(m_view.window_label()),
        .position = physical_position(allocation.x, allocation.y, scale),
        .size = physical_size(allocation.width, allocation.height, scale),
    } };
}

std::vector<Monitor> ShellFactsGtk::monitors() const
{
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return monitors;
    int const count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* native = gdk_display_get_monitor(display, i);
        if (!native)
            continue;
        // Each monitor is converted with its own scale: one of 1920 × 1080 logical pixels at scale
        // 2 is reported as 3840 × 2160.
        int const scale = gdk_monitor_get_scale_factor(native);
        GdkRectangle geometry {};
        GdkRectangle work_area {};
        gdk_monitor_get_geometry(native, &geometry);
        gdk_monitor_get_workarea(native, &work_area);
        Monitor monitor;
        if (auto const* model = gdk_monitor_get_model(native))
            monitor.name = model;
        monitor.position = physical_position(geometry.x, geometry.y, scale);
        monitor.size = physical_size(geometry.width, geometry.height, scale);
        monitor.work_area_position = physical_position(work_area.x, work_area.y, scale);
        monitor.work_area_size = physical_size(work_area.width, work_area.height, scale);
        monitor.scale_factor = scale;
        monitor.primary = gdk_monitor_is_primary(native);
        monitors.push_back(std::move(monitor));
    }
    // X servers without RandR primary output name none; the first monitor
    // is the one the desktop treats as primary then.
    if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](Monitor const& m) { return m.primary; }))
        monitors.front().primary = true;
    return monitors;
}

// Gives nothing when there is no display, seat or pointer. Fractions survive the scaling: 100.5 at
// scale 2 becomes 201.
std::optional<std::pair<double, double>> ShellFactsGtk::cursor_position() const
{
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return std::nullopt;
    GdkScreen* screen = nullptr;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, &screen, &x, &y);
    if (!screen)
        return std::nullopt;
    int const scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(screen));
    return std::pair { x * scale, y * scale };
}

Result<void> ShellFactsGtk::toggle_maximize(std::string_view window_label)
{
    GtkWindow* window = window_labelled(window_label);
    if (!window)
        return make_error("no window labelled \"" + std::string(window_label) + "\"");
    // Tested before resizability, so that a maximized window can be restored even if it has since
    // been made fixed in size. Both calls only ask the window manager, so success means that the
    // request was made, and the state may change a moment later.
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else if (gtk_window_get_resizable(window))
        gtk_window_maximize(window);
    else
        return make_error("the window cannot be maximized");
    return {};
}

Result<void> ShellFactsGtk::toggle_devtools(std::string_view webview_label)
{
    if (webview_label != m_view.label())
        return make_error("no web view labelled \"" + std::string(webview_label) + "\"");
    WebKitWebView* view = m_view.widget();
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        return make_error("the developer tools are not enabled in this build");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // Connected on the first toggle and only once; a second handler would be redundant, and the
    // flag also tells the destructor whether there is anything to disconnect.
    if (!m_inspector_connected) {
        // The user can close the tools themselves; the next toggle opens.
        g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), &m_devtools_open);
        m_inspector_connected = true;
    }
    if (m_devtools_open) {
        webkit_web_inspector_close(inspector);
        m_devtools_open = false;
    } else {
        webkit_web_inspector_show(inspector);
        m_devtools_open = true;
    }
    return {};
}

// An empty handler is allowed and drops the event; calling an empty std::function would throw.
void ShellFactsGtk::deliver_event(EventDelivery const& delivery)
{
    if (m_deliver)
        m_deliver(delivery);
}

// An unknown kind and a known folder that this desktop lacks both give nothing. Paths are only
// computed: no folder is created or checked for existence here. GLib keeps ownership of the
// strings it returns, and each is copied into the result.
std::optional<std::string> ShellFactsGtk::directory(std::string_view kind) const
{
    auto const* entry = std::find_if(std::begin(DIRECTORY_PLACES), std::end(DIRECTORY_PLACES),
        [&](DirectoryPlace const& place) { return place.kind == kind; });
    if (entry == std::end(DIRECTORY_PLACES))
        return std::nullopt;
    char const* identifier = m_application_identifier.c_str();
    switch (entry->place) {
    case Place::Home:
        return g_get_home_dir();
    case Place::Cache:
        return g_get_user_cache_dir();
    case Place::Config:
        return g_get_user_config_dir();
    case Place::Data:
        return g_get_user_data_dir();
    case Place::Temp:
        return g_get_tmp_dir();
    case Place::Runtime:
        return g_get_user_runtime_dir();
    case Place::Executables: {
        // XDG names no variable for it; ~/.local/bin is where the same
        // conventions put the user's executables.
        auto const* bin_home = g_getenv("XDG_BIN_HOME");
        // A relative value is ignored, as the XDG convention demands for its variables, because it
        // would depend on the current directory.
        if (bin_home && g_path_is_absolute(bin_home))
            return bin_home;
        return build_path(g_get_home_dir(), ".local", "bin");
    }
    case Place::Fonts:
        return build_path(g_get_user_data_dir(), "fonts");
    case Place::AppCache:
        return build_path(g_get_user_cache_dir(), identifier);
    case Place::AppConfig:
        return build_path(g_get_user_config_dir(), identifier);
    case Place::AppData:
        return build_path(g_get_user_data_dir(), identifier);
    // Logs go under the state folder, not the data folder: by default ~/.local/state, then the
    // identifier, then "logs".
    case Place::AppLog:
        return build_path(g_get_user_state_dir(), identifier, "logs");
    case Place::UserDirectory:
        // GLib returns null for a special folder that is not configured, and a std::string must
        // not be built from null.
        if (auto const* folder = g_get_user_special_dir(entry->user_directory))
            return folder;
        return std::nullopt;
    case Place::None:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> ShellFactsGtk::current_directory() const
{
    GCharPtr folder(g_get_current_dir());
    if (!folder)
        return std::nullopt;
    return std::string(folder.get());
}

// Reports the WebKitGTK library loaded at run time, which can differ from the one compiled
// against. Three unsigned numbers of up to ten digits, two dots and the terminator need 33 bytes,
// so the buffer cannot cut them short.
std::string ShellFactsGtk::shell_version() const
{
    char version[48];
    std::snprintf(version, sizeof version, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
        webkit_get_micro_version());
    return version;
}

Result<Image> ShellFactsGtk::decode_image(std::span<std::uint8_t const> bytes) const
{
    if (bytes.empty())
        return make_error("the image has no bytes");
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    // The handler writes to this local through its address. That works because the loader
    // announces the size only during the write and close calls below, while the local is still
    // alive.
    SizeGate gate;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &gate);
    GError* error = nullptr;
    bool const written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
    // Closing is required even after a failed write; its own error then
    // says nothing new.
    bool const closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
    if (!written || !closed)
        return from_gerror(error, "the image could not be decoded");
    // Must come before the pixbuf is used: an oversized image may have decoded without error, but
    // at 1 × 1, and would otherwise be returned as a valid tiny picture.
    if (gate.too_large)
        return make_error("the image is too large");
    // The loader keeps ownership of the pixbuf, so to_image has to copy the pixels out before the
    // loader is released on return.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return make_error("the image could not be decoded");
    return to_image(pixbuf);
}

Result<Image> ShellFactsGtk::load_image(std::string_view path) const
{
    // A string_view need not end in a null byte, which the C calls below require.
    std::string const file(path);
    GStatBuf status {};
    if (g_stat(file.c_str(), &status) != 0)
        return make_error("cannot read \"" + file + "\"");
    // Folders, pipes and devices are turned away before opening: reading a pipe could block the
    // main thread, and a device may report size 0 yet never end.
    if (!S_ISREG(status.st_mode))
        return make_error("\"" + file + "\" is not a file");
    // Checked before the read so that a huge file is not pulled into memory; a file of exactly 64
    // MiB is still accepted.
    if (status.st_size > MAX_IMAGE_FILE_BYTES)
        return make_error("\"" + file + "\" is too large");
    gchar* contents = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &contents, &size, &error))
        return from_gerror(error, "the file could not be read");
    // Frees the buffer on return, after decode_image has finished with the borrowed bytes. An
    // empty file reaches it with size 0 and is refused there.
    GCharPtr owned(contents);
    return decode_image({ reinterpret_cast<std::uint8_t const*>(owned.get()), size });
}

}
