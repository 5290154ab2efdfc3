#pragma once

// When the window's print dialog comes up. A page's own print() holds the
// page until the dialog closes, and a page that calls it in a loop would
// put dialog after dialog in front of the user; the user's own print (the
// browser key) is theirs and is never turned down. Both shells carry out
// these answers with their engine's print request.

#include <chrono>
#include <cstddef>
#include <optional>

namespace mirtelo {

// A page may bring up the dialog this many times in a row, each asked for
// within PAGE_PRINT_PAUSE of the one before closing, without the user
// touching the page in between. One more such, and the page's print() does
// nothing until the user interacts with the page again.
inline constexpr std::size_t PAGE_PRINTS_IN_A_ROW = 2;
inline constexpr std::chrono::seconds PAGE_PRINT_PAUSE { 10 };

enum class PrintSource {
    // The page's script called print().
    Page,
    // The user asked the window (Ctrl+P).
    User,
};

enum class PrintAnswer {
    // The dialog comes up.
    ShowDialog,
    // A dialog is up already: a page's print() returns without another,
    // and the user's is answered by the one that is there.
    AlreadyShowing,
    // The page printed again and again: its print() returns at once.
    Refuse,
};

// One view's print dialog and the page's prints since the user last
// interacted with the page.
class PagePrints {
public:
    using Clock = std::chrono::steady_clock;

    // Each ShowDialog must be followed by dialog_closed().
    PrintAnswer requested(PrintSource source, Clock::time_point now);
    void dialog_closed(Clock::time_point now);
    // A click or a key on the page: the page's prints count afresh.
    void user_interacted();

    bool dialog_showing() const { return m_showing; }
    // The dialog that is up is the page's: its print() waits for it.
    bool page_waiting() const { return m_showing && m_showing_for == PrintSource::Page; }
    bool page_refused() const { return m_refusing; }

private:
    bool m_showing { false };
    PrintSource m_showing_for { PrintSource::User };
    bool m_refusing { false };
    // When the page's last dialog closed, since the user last interacted,
    // and how many of its dialogs came in a row up to it.
    std::optional<Clock::time_point> m_page_dialog_closed;
    std::size_t m_in_a_row { 0 };
};

}
