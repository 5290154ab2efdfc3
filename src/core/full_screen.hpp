#pragma once

// Full screen as a page asks for it (a video's full-screen button): the
// window covers its monitor while the page shows an element full screen,
// and only while the user can see the page that asked. Both shells carry
// it out; on Linux the engine makes the window full screen itself.

namespace mirtelo {

enum class FullScreenStep {
    Nothing,
    // The window covers its monitor: no caption, no frame, above the
    // taskbar.
    Enter,
    // The window comes back as it was before (its style, its place, and
    // maximized again if it was).
    Leave,
    // Leave, and the page is made to leave its full screen too, so that it
    // does not show a full-screen element in a window it no longer fills.
    EndForPage,
};

class PageFullScreen {
public:
    // The engine says whether the page now shows an element full screen.
    FullScreenStep page_changed(bool contains_full_screen_element, bool window_minimized);
    // A page cannot keep the window full screen once the window is down.
    FullScreenStep window_minimized();
    // The page that asked is gone: a new document committed, its process
    // ended or its engine was released.
    FullScreenStep page_lost();

    bool window_full_screen() const { return m_window_full_screen; }

private:
    bool m_page_full_screen { false };
    bool m_window_full_screen { false };
};

}
