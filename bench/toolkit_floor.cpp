// The toolkit's floor for the start-up benchmark: the least a GTK 3 program
// can do to show the start page's first look, with no web engine linked. One
// window of the client's restored size, 1366 x 900, on the start page's
// #070B14, whose first draw decodes the same 512 x 512 logo and paints it at
// the page's place and size with its 14 px corners, as the client's window
// does before its engine starts.
//
//   mirtelo_toolkit_floor LOGO.png

#include "start_page.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Look {
    std::string png;
    GdkPixbuf* logo { nullptr };
};

GdkPixbuf* decode(std::string const& png)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(), nullptr)
        && gdk_pixbuf_loader_close(loader, nullptr))
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer data)
{
    auto& look = *static_cast<Look*>(data);
    cairo_set_source_rgb(cr, 0x07 / 255.0, 0x0B / 255.0, 0x14 / 255.0);
    cairo_paint(cr);
    int const scale = gtk_widget_get_scale_factor(window);
    auto const place = mirtelo::start_page_logo_place(gtk_widget_get_allocated_width(window),
        gtk_widget_get_allocated_height(window));
    if (!look.logo) {
        GdkPixbuf* full = decode(look.png);
        if (!full)
            return FALSE;
        int const pixels = mirtelo::start_page_logo_place(0, 0, scale).size;
        look.logo = gdk_pixbuf_scale_simple(full, pixels, pixels, GDK_INTERP_BILINEAR);
        g_object_unref(full);
    }
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(look.logo, scale, gtk_widget_get_window(window));
    double const x = place.x, y = place.y, size = place.size, radius = place.corner_radius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + size - radius, y + radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, x + radius, y + size - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, x + radius, y + radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    cairo_set_source_surface(cr, surface, x, y);
    cairo_paint(cr);
    cairo_surface_destroy(surface);
    return FALSE;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        g_printerr("usage: mirtelo_toolkit_floor LOGO.png\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Look look { std::string(std::istreambuf_iterator<char>(in), {}) };

    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1366, 900);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw), &look);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show(window);
    gtk_main();
}
