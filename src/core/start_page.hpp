#pragma once

// Where the built-in start page (ui/index.html) draws its logo. The shells
// draw the same logo themselves before the engine's first paint, and must
// put it on the very pixels that the page will cover with its own.

namespace mirtelo {

// In device pixels of the client area.
struct LogoPlace {
    int x { 0 };
    int y { 0 };
    int size { 0 };
    double corner_radius { 0 };
};

// The logo's place in a client area of `width` x `height` device pixels,
// where one CSS pixel of the page is `scale` device pixels: the arithmetic of
// the page's layout, rounded to whole pixels as the engine rounds an image's
// box, halves up.
LogoPlace start_page_logo_place(int width, int height, double scale = 1.0);

}
