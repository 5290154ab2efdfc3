#pragma once

// What the window does when its page will not answer, dies, or is asked to
// let the window close. Both shells carry these out with their engine's
// signals; the decisions and their bounds are the same on every platform.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace mirtelo {

// How long a page has to answer the window's close request before the
// window closes without it.
inline constexpr std::chrono::milliseconds CLOSE_ANSWER_TIMEOUT { 3000 };

// A page whose process dies again within this time of the last death is not
// reloaded again: the error page and its retry are shown instead, so a page
// that kills its process does not loop.
inline constexpr std::chrono::seconds CRASH_RELOAD_WINDOW { 30 };

enum class CrashResponse {
    Reload,
    ShowErrorPage,
};

// How a page's process ended, for the error page's detail line.
enum class ProcessEnd {
    Crashed,
    OutOfMemory,
};
std::string_view process_end_detail(ProcessEnd end);

// The deaths of one view's page process that nobody asked for. Ends the
// client asked for itself (a stuck page reloaded, the window closing) are
// never reported here.
class CrashLoop {
public:
    using Clock = std::chrono::steady_clock;

    CrashResponse process_ended(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last_end;
};

// An engine whose browser process ends is given a new one at most this
// many times within BROWSER_RESTART_WINDOW; past that it is not started
// again until the user asks, so that an engine that dies at start (a broken
// runtime, say) is not launched over and over, with the CPU busy and
// nothing said.
inline constexpr std::size_t BROWSER_RESTART_LIMIT = 3;
inline constexpr std::chrono::seconds BROWSER_RESTART_WINDOW { 120 };

enum class BrowserEndResponse {
    // A new engine, in the same window.
    StartAgain,
    // The window says that the engine could not be started, and waits for
    // the user to try again or close.
    GiveUp,
};

// The ends of one window's engine that nobody asked for: its browser
// process exited, or a new one could not be made. Ends the client caused
// itself (closing, its own restart) are never reported here.
class BrowserRestarts {
public:
    using Clock = std::chrono::steady_clock;

    BrowserEndResponse process_ended(Clock::time_point now);
    // The user tries again: the engine gets a fresh count.
    void start_over() { m_count = 0; }

private:
    // The restarts still within the window, oldest first.
    std::array<Clock::time_point, BROWSER_RESTART_LIMIT> m_restarts {};
    std::size_t m_count { 0 };
};

// Whether the user has done anything on the page since it was loaded: a
// key (other than Escape), a mouse button or a touch on it or on any of its
// frames, as the page itself received them. Script run by the window or by
// the page, focus, scrolling and the mouse passing over do not count.
enum class PageActivation {
    None,
    Sticky,
};

// A page's beforeunload may ask the user before the window closes or the
// page is left only once the user has done something on it; a page the user
// never touched cannot stand between them and leaving.
bool asks_before_leaving(PageActivation activation);

enum class CloseStep {
    // The window closes now, without the page.
    CloseNow,
    // The page is asked (its beforeunload); the window stays open until it
    // agrees, the user answers, or the answer is overdue.
    AskPage,
};

// One window's close request while the page is asked. The user's close
// starts an ask; the page's agreement, a question put to the user, and the
// timeout move it on.
class CloseRequest {
public:
    // The user closes the window. A page whose process is gone or has
    // stopped answering cannot be asked, and never keeps the window open.
    CloseStep requested(bool page_can_answer);
    // The same for a page that may be asked only with the user's activation
    // (asks_before_leaving()): one without it closes now.
    CloseStep requested(bool page_can_answer, PageActivation activation);

    // The page put its question to the user: however long they take, it is
    // their answer that decides, not the timeout.
    void question_shown() { m_question_shown = true; }
    // The user chose to stay: the window and the page go on untouched.
    void stayed();
    // The page agreed, or the user chose to leave.
    void agreed() { m_agreed = true; }

    // CLOSE_ANSWER_TIMEOUT after requested(): true when the window closes
    // now, because the page neither agreed nor asked.
    bool answer_overdue();

    bool asking() const { return m_asking && !m_agreed; }
    bool question_showing() const { return asking() && m_question_shown; }
    bool has_agreed() const { return m_agreed; }

private:
    bool m_asking { false };
    bool m_question_shown { false };
    bool m_agreed { false };
};

}
