// Full screen for a page's element: the runtime leaves it to its host
// (ContainsFullScreenElementChanged, in every runtime's base interface),
// and the core says when the window follows.

#include "full_screen_win32.hpp"

#include "web_view.hpp"

#include <string_view>

namespace mirtelo::shell::win32 {

namespace {

constexpr LONG_PTR FRAME_STYLES = WS_CAPTION | WS_THICKFRAME;
constexpr LONG_PTR FRAME_EX_STYLES = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE;
// What the system keeps of the window's state in its style; placement sets
// those, the saved style never does.
constexpr LONG_PTR STATE_STYLES = WS_MINIMIZE | WS_MAXIMIZE | WS_VISIBLE;

// The page's own way out, as if the user had pressed Escape in it.
constexpr std::string_view EXIT_FULL_SCREEN_SCRIPT = "document.fullscreenElement && document.exitFullscreen()";

}

void WindowFullScreen::enter()
{
    if (m_before)
        return;
    MONITORINFO monitor { sizeof(MONITORINFO), {}, {}, 0 };
    Before before { GetWindowLongPtrW(m_window, GWL_STYLE), GetWindowLongPtrW(m_window, GWL_EXSTYLE), {} };
    before.placement.length = sizeof before.placement;
    if (!GetWindowPlacement(m_window, &before.placement)
        || !GetMonitorInfoW(MonitorFromWindow(m_window, MONITOR_DEFAULTTONEAREST), &monitor))
        return;
    // Saved first: the window's size limits no longer hold from here on
    // (WM_GETMINMAXINFO asks covers_monitor()).
    m_before = before;
    SetWindowLongPtrW(m_window, GWL_STYLE, before.style & ~FRAME_STYLES);
    SetWindowLongPtrW(m_window, GWL_EXSTYLE, before.ex_style & ~FRAME_EX_STYLES);
    if (before.placement.showCmd == SW_SHOWMAXIMIZED) {
        // Out of the maximized state, in the place it is about to take: a
        // window that stays maximized is not moved when it is maximized
        // again on the way back, and would keep the monitor's rectangle.
        // Placements are in workspace coordinates, which the move below
        // puts right.
        auto over = before.placement;
        over.showCmd = SW_SHOWNOACTIVATE;
        over.rcNormalPosition = monitor.rcMonitor;
        OffsetRect(&over.rcNormalPosition, monitor.rcMonitor.left - monitor.rcWork.left, monitor.rcMonitor.top - monitor.rcWork.top);
        SetWindowPlacement(m_window, &over);
    }
    // A window without a frame that covers its whole monitor and is in front
    // is the one the taskbar steps back for.
    auto const& area = monitor.rcMonitor;
    SetWindowPos(m_window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
        SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
}

void WindowFullScreen::leave()
{
    if (!m_before)
        return;
    auto before = *m_before;
    m_before.reset();
    LONG_PTR const now = GetWindowLongPtrW(m_window, GWL_STYLE);
    SetWindowLongPtrW(m_window, GWL_STYLE, (before.style & ~STATE_STYLES) | (now & STATE_STYLES));
    SetWindowLongPtrW(m_window, GWL_EXSTYLE, before.ex_style);
    // The flag counts only for a window that is down, and would otherwise
    // outlast it: a later restore would maximize a window the user had
    // restored.
    before.placement.flags &= ~static_cast<UINT>(WPF_RESTORETOMAXIMIZED);
    if (IsIconic(m_window)) {
        // Down it stays; restored, it comes back as it was before.
        if (before.placement.showCmd == SW_SHOWMAXIMIZED)
            before.placement.flags |= WPF_RESTORETOMAXIMIZED;
        before.placement.showCmd = SW_SHOWMINNOACTIVE;
    }
    SetWindowPlacement(m_window, &before.placement);
    // The frame comes back even where the placement was already the same.
    SetWindowPos(m_window, nullptr, 0, 0, 0, 0,
        SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

bool Win32WebView::covers_monitor() const { return m_window_full_screen.covers_monitor(); }

void Win32WebView::on_full_screen_changed()
{
    BOOL contains = FALSE;
    if (!m_core || FAILED(m_core->get_ContainsFullScreenElement(&contains)))
        return;
    carry_out(m_page_full_screen.page_changed(contains != FALSE, IsIconic(m_window) != FALSE));
}

void Win32WebView::carry_out(FullScreenStep step)
{
    switch (step) {
    case FullScreenStep::Nothing:
        return;
    case FullScreenStep::Enter:
        m_window_full_screen.enter();
        return;
    case FullScreenStep::Leave:
        m_window_full_screen.leave();
        return;
    case FullScreenStep::EndForPage:
        m_window_full_screen.leave();
        evaluate_script(EXIT_FULL_SCREEN_SCRIPT);
        return;
    }
}

}
