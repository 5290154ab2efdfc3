#pragma once

// The window covering its monitor for a page's full-screen element, and
// back as it was.
//
// Threads: the message-loop thread. Owned by the window's web view; the
// window must outlive it.

#include <windows.h>

#include <optional>

namespace mirtelo::shell::win32 {

class WindowFullScreen {
public:
    explicit WindowFullScreen(HWND window)
        : m_window(window)
    {
    }

    // The whole monitor the window is on (rcMonitor, not the work area):
    // no caption, no frame, above the taskbar.
    void enter();
    // The style and placement the window had before enter(): maximized
    // again if it was, its restored size kept. A window that is down
    // stays down, and comes back up that way.
    void leave();

    bool covers_monitor() const { return m_before.has_value(); }

private:
    struct Before {
        LONG_PTR style;
        LONG_PTR ex_style;
        WINDOWPLACEMENT placement;
    };

    HWND m_window;
    std::optional<Before> m_before;
};

}
