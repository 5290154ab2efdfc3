#include "full_screen.hpp"

#include <utility>

namespace mirtelo {

FullScreenStep PageFullScreen::page_changed(bool contains_full_screen_element, bool window_minimized)
{
    m_page_full_screen = contains_full_screen_element;
    if (!contains_full_screen_element)
        return std::exchange(m_window_full_screen, false) ? FullScreenStep::Leave : FullScreenStep::Nothing;
    // A window that is down does not come up for a page: the page leaves
    // its full screen instead.
    if (window_minimized)
        return this->window_minimized();
    if (std::exchange(m_window_full_screen, true))
        return FullScreenStep::Nothing;
    return FullScreenStep::Enter;
}

FullScreenStep PageFullScreen::window_minimized()
{
    m_window_full_screen = false;
    return m_page_full_screen ? FullScreenStep::EndForPage : FullScreenStep::Nothing;
}

FullScreenStep PageFullScreen::page_lost()
{
    m_page_full_screen = false;
    return std::exchange(m_window_full_screen, false) ? FullScreenStep::Leave : FullScreenStep::Nothing;
}

}
