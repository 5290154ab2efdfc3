#include "first_look.hpp"

#include "glib_support.hpp"
#include "start_page.hpp"

#include <memory>
#include <vector>

namespace mirtelo::shell::gtk {

namespace {

GdkPixbuf* decode_png(std::span<std::uint8_t const> png);

}

class FirstLook {
public:
    // Decoded at the first frame.
    std::vector<std::uint8_t> png;
    GObjectPtr<GdkPixbuf> logo;
    GtkWidget* window { nullptr };
    WebKitWebView* view { nullptr };
    bool showing_logo { true };
    int loads_started { 0 };
    // The logo at the size and scale it was last drawn at.
    cairo_surface_t* scaled { nullptr };
    int scaled_for { 0 };

    ~FirstLook()
    {
        if (scaled)
            cairo_surface_destroy(scaled);
    }

    cairo_surface_t* logo_for(GtkWidget* widget)
    {
        int const scale = gtk_widget_get_scale_factor(widget);
        if (scaled && scaled_for == scale)
            return scaled;
        if (!logo) {
            logo.reset(decode_png(png));
            png = {};
            if (!logo)
                return nullptr;
        }
        if (scaled)
            cairo_surface_destroy(scaled);
        int const pixels = start_page_logo_place(0, 0, scale).size;
        GObjectPtr<GdkPixbuf> resized(gdk_pixbuf_scale_simple(logo.get(), pixels, pixels, GDK_INTERP_BILINEAR));
        scaled = resized ? gdk_cairo_surface_create_from_pixbuf(resized.get(), scale, gtk_widget_get_window(widget)) : nullptr;
        scaled_for = scale;
        return scaled;
    }
};

namespace {

void rounded_rectangle(cairo_t* cr, double x, double y, double size, double radius)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + size - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, x + radius, y + size - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// Runs after the window has drawn its children: until the page paints, the
// web view fills its area with the background colour and nothing else, so
// the logo goes on top of it. Once the page has painted, the logo here
// lands on the page's own logo, pixel for pixel but anti-aliasing.
gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer data) noexcept
{
    guarded("the window's first look", [&] {
        auto& look = *static_cast<FirstLook*>(data);
        if (!look.showing_logo)
            return;
        // The view's area, or before there is a view, the area it will
        // fill: the window's whole client area.
        GtkAllocation view {};
        GtkWidget* under = look.view ? GTK_WIDGET(look.view) : gtk_bin_get_child(GTK_BIN(window));
        if (under)
            gtk_widget_get_allocation(under, &view);
        else
            view = { 0, 0, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window) };
        // GTK sizes are the page's CSS pixels; cairo scales them.
        auto const place = start_page_logo_place(view.width, view.height);
        cairo_surface_t* logo = look.logo_for(window);
        if (!logo) {
            look.showing_logo = false;
            return;
        }
        double const x = view.x + place.x;
        double const y = view.y + place.y;
        cairo_save(cr);
        rounded_rectangle(cr, x, y, place.size, place.corner_radius);
        cairo_clip(cr);
        cairo_set_source_surface(cr, logo, x, y);
        cairo_paint(cr);
        cairo_restore(cr);
    });
    return FALSE;
}

// The start page's own load is the first; any later one is a page that the
// logo must not cover.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    auto& look = *static_cast<FirstLook*>(data);
    if (event != WEBKIT_LOAD_STARTED || ++look.loads_started < 2 || !look.showing_logo)
        return;
    look.showing_logo = false;
    look.png = {};
    look.logo.reset();
    if (look.scaled) {
        cairo_surface_destroy(look.scaled);
        look.scaled = nullptr;
    }
    // The start page is still on screen, with its own logo in the same place.
    gtk_widget_queue_draw(look.window);
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept
{
    auto& look = *static_cast<FirstLook*>(data);
    if (look.view)
        g_signal_handlers_disconnect_by_data(look.view, data);
}

GdkPixbuf* decode_png(std::span<std::uint8_t const> png)
{
    if (png.empty())
        return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader)
        return nullptr;
    bool const read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    bool const closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

}

FirstLook* draw_first_look(GtkWindow* window, std::span<std::uint8_t const> logo_png)
{
    if (logo_png.empty())
        return nullptr;
    auto look = std::make_unique<FirstLook>();
    look->png.assign(logo_png.begin(), logo_png.end());
    look->window = GTK_WIDGET(window);
    auto* data = look.get();
    g_object_set_data_full(G_OBJECT(window), "mirtelo-first-look", look.release(),
        [](gpointer p) { delete static_cast<FirstLook*>(p); });
    g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), data);
    return data;
}

void attach_first_look(FirstLook& look, WebKitWebView* view)
{
    look.view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &look);
}

}
