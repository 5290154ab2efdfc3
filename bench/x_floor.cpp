// The display's floor for the start-up benchmark: a plain X window with no
// toolkit at all, of the client's restored size on the start page's
// #070B14, that paints the same logo at the page's place and size, with its
// 14 px corners, as soon as the server shows the window. What is left of
// the first frame here is the display connection, the window and one
// decode: nothing a toolkit program can go below.
//
//   mirtelo_x_floor LOGO.png

#include "start_page.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int WIDTH = 1366;
constexpr int HEIGHT = 900;

void paint(cairo_surface_t* target, cairo_surface_t* logo)
{
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 0x07 / 255.0, 0x0B / 255.0, 0x14 / 255.0);
    cairo_paint(cr);
    auto const place = mirtelo::start_page_logo_place(WIDTH, HEIGHT);
    double const x = place.x, y = place.y, size = place.size, radius = place.corner_radius;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + size - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + size - radius, y + size - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + size - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_clip(cr);
    double const scale = size / cairo_image_surface_get_width(logo);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, logo, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mirtelo_x_floor LOGO.png\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "mirtelo_x_floor: cannot open the display\n");
        return 1;
    }
    int const screen = DefaultScreen(display);
    Window const window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, WIDTH, HEIGHT, 0, 0, 0x070B14);
    XStoreName(display, window, "Mirtelo");
    XSelectInput(display, window, ExposureMask | StructureNotifyMask);
    Atom const delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, const_cast<Atom*>(&delete_window), 1);
    XMapWindow(display, window);

    cairo_surface_t* target = cairo_xlib_surface_create(display, window, DefaultVisual(display, screen), WIDTH, HEIGHT);
    cairo_surface_t* logo = nullptr;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0) {
            if (!logo)
                logo = cairo_image_surface_create_from_png(argv[1]);
            paint(target, logo);
            XFlush(display);
        } else if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
            break;
        }
    }
    if (logo)
        cairo_surface_destroy(logo);
    cairo_surface_destroy(target);
    XCloseDisplay(display);
}
