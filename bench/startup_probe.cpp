// Starts one program and measures it from the outside: the time from the
// fork until the start page's logo is on screen (read with XShm every
// millisecond or two), the time until the page itself has painted (its
// status line under the logo, which a picture the window draws natively
// does not have), and the peak resident memory of the program's whole
// process tree (the UI process and the engine's web and network processes)
// up to shortly after that, and the CPU time that tree has used by the time
// the page has painted (the work, which other load on the machine disturbs
// less than the time), and the time until the display server mapped the
// program's first top-level window. Prints one line:
// "<logo ms> <page ms> <peak KiB> <CPU ms> <mapped ms>".
//
// --logo-only stops at the logo (a program that draws only the logo never
// paints the status line); the page's time and the CPU are then those at
// the logo.
//
//   startup_probe [--settle MS] [--timeout MS] [--logo-only] -- program [argument...]

#include "process_tree.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The region where both programs centre the logo, whether the window is
// maximized on a 1920 x 1080 screen or keeps its 1366 x 900 restored size.
constexpr int REGION_X = 480;
constexpr int REGION_Y = 280;
constexpr int REGION_W = 720;
constexpr int REGION_H = 440;

// The logo's orange; the page background and text are far from it.
bool is_logo_pixel(unsigned long pixel)
{
    unsigned r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    return r >= 235 && g >= 80 && g <= 175 && b <= 120;
}

// The status line's #94A3B8 and its anti-aliased edge, far from #070B14.
bool is_text_pixel(unsigned long pixel)
{
    unsigned r = (pixel >> 16) & 0xFF, b = pixel & 0xFF;
    return b >= 90 && r >= 60 && !is_logo_pixel(pixel);
}

struct TreeFigures {
    long rss_kib { 0 };
    double cpu_ms { 0 };
};

TreeFigures tree_figures(pid_t root, bool with_cpu)
{
    TreeFigures total;
    for (pid_t pid : mirtelo::bench::process_tree(root)) {
        total.rss_kib += mirtelo::bench::resident_kib(pid);
        if (with_cpu)
            total.cpu_ms += mirtelo::bench::cpu_ns(pid) / 1e6;
    }
    return total;
}

}

int main(int argc, char** argv)
{
    long settle_ms = 300;
    long timeout_ms = 20000;
    bool logo_only = false;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!std::strcmp(argv[i], "--settle") && i + 1 < argc)
            settle_ms = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc)
            timeout_ms = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--logo-only"))
            logo_only = true;
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: startup_probe [--settle MS] [--timeout MS] [--logo-only] -- program [argument...]\n");
        return 2;
    }
    char** command = argv + i + 1;

    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "startup_probe: no X display with MIT-SHM\n");
        return 2;
    }
    int screen = DefaultScreen(display);
    XShmSegmentInfo shm {};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
        ZPixmap, nullptr, &shm, REGION_W, REGION_H);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line * image->height), IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    Window root = RootWindow(display, screen);
    // Without a window manager a top-level window is a child of the root,
    // and its map is reported to whoever watches the root's children.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    auto const start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(command[0], command);
        _exit(127);
    }
    setpgid(child, child);

    auto elapsed_ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    double shown_ms = -1;
    double painted_ms = -1;
    double painted_cpu_ms = 0;
    double mapped_ms = -1;
    int text_top = 0, text_bottom = 0, text_left = 0, text_right = 0;
    long peak_kib = 0;
    auto next_memory = Clock::now();
    while (true) {
        double now = elapsed_ms();
        if (now > static_cast<double>(timeout_ms) || (painted_ms >= 0 && now > painted_ms + static_cast<double>(settle_ms)))
            break;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // Override-redirect windows (menus, tooltips) are not the window.
            if (event.type == MapNotify && mapped_ms < 0 && !event.xmap.override_redirect)
                mapped_ms = elapsed_ms();
        }
        if (painted_ms < 0 && XShmGetImage(display, root, image, REGION_X, REGION_Y, AllPlanes)) {
            if (shown_ms < 0) {
                int hits = 0;
                int bottom = 0, left = REGION_W;
                for (int y = 0; y < REGION_H; y += 2)
                    for (int x = 0; x < REGION_W; x += 2)
                        if (is_logo_pixel(XGetPixel(image, x, y))) {
                            ++hits;
                            bottom = std::max(bottom, y);
                            left = std::min(left, x);
                        }
                if (hits >= 400) {
                    shown_ms = elapsed_ms();
                    // The status line is 16 px under the logo, centred on it.
                    text_top = std::min(bottom + 8, REGION_H - 1);
                    text_bottom = std::min(bottom + 44, REGION_H);
                    text_left = std::max(left - 60, 0);
                    text_right = std::min(left + 116, REGION_W);
                    if (logo_only) {
                        painted_ms = shown_ms;
                        painted_cpu_ms = tree_figures(child, true).cpu_ms;
                    }
                }
            }
            if (shown_ms >= 0 && painted_ms < 0) {
                int lit = 0;
                for (int y = text_top; y < text_bottom; ++y)
                    for (int x = text_left; x < text_right; ++x)
                        lit += is_text_pixel(XGetPixel(image, x, y));
                if (lit >= 20) {
                    painted_ms = elapsed_ms();
                    painted_cpu_ms = tree_figures(child, true).cpu_ms;
                }
            }
        }
        if (Clock::now() >= next_memory) {
            peak_kib = std::max(peak_kib, tree_figures(child, false).rss_kib);
            next_memory = Clock::now() + std::chrono::milliseconds(10);
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "startup_probe: the program ended early\n");
            return 1;
        }
        usleep(1000);
    }
    peak_kib = std::max(peak_kib, tree_figures(child, false).rss_kib);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);

    if (shown_ms < 0 || painted_ms < 0) {
        std::fprintf(stderr, "startup_probe: the %s never appeared\n", shown_ms < 0 ? "logo" : "page's status line");
        return 1;
    }
    std::printf("%.1f %.1f %ld %.1f %.1f\n", shown_ms, painted_ms, peak_kib, painted_cpu_ms, mapped_ms);
    return 0;
}
