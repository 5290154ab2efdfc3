#include "page_prints.hpp"

namespace mirtelo {

PrintAnswer PagePrints::requested(PrintSource source, Clock::time_point now)
{
    if (m_showing)
        return PrintAnswer::AlreadyShowing;
    if (source == PrintSource::User) {
        // Pressing the key is the user's interaction with the page too.
        user_interacted();
    } else {
        if (m_refusing)
            return PrintAnswer::Refuse;
        bool const soon_after = m_page_dialog_closed && now - *m_page_dialog_closed < PAGE_PRINT_PAUSE;
        if (!soon_after) {
            m_in_a_row = 0;
        } else if (m_in_a_row >= PAGE_PRINTS_IN_A_ROW) {
            // Dialog after dialog, each as soon as the last was closed: a
            // loop, not a page that prints.
            m_refusing = true;
            return PrintAnswer::Refuse;
        }
        ++m_in_a_row;
    }
    m_showing = true;
    m_showing_for = source;
    return PrintAnswer::ShowDialog;
}

void PagePrints::dialog_closed(Clock::time_point now)
{
    if (!m_showing)
        return;
    m_showing = false;
    if (m_showing_for == PrintSource::Page)
        m_page_dialog_closed = now;
}

void PagePrints::user_interacted()
{
    m_refusing = false;
    m_page_dialog_closed.reset();
    m_in_a_row = 0;
}

}
