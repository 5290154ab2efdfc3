#pragma once

// When a window moves to the newer engine that its runtime installed while
// the client ran, and which page the new engine opens. The runtime keeps
// a running client on the engine it started with, security holes and all,
// until a new environment is made; the move releases the page, so it is
// made only where the user does not see it and nothing of theirs is lost.

#include "page_recovery.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirtelo {

enum class EngineMoveStep {
    // Nothing now.
    Wait,
    // Ask the page whether it may be left (its beforeunload), without ever
    // showing the user its question; its answer goes to page_answered().
    AskPage,
    // Release the engine and make a new one on the same profile, which
    // opens address_after_engine_move().
    Move,
};

// One window's wait for the moment to move.
class EngineUpdate {
public:
    // The runtime has a newer engine ready. A window that is down already
    // may move now.
    EngineMoveStep newer_version_available(bool page_can_answer);
    // The window went down to the taskbar, or came back; a page that
    // cannot run its beforeunload (gone, stuck) is never left for a move.
    EngineMoveStep window_minimized(bool page_can_answer);
    void window_shown();
    // The page's answer: the engine puts a page's leave question only for a
    // page that the user has done something on (PageActivation::Sticky), and
    // such a page holds what the user may not have saved: it keeps its
    // engine until the next minimize finds it without, or the next start.
    EngineMoveStep page_answered(PageActivation activation);
    // The page did not answer in time: it is left alone this time.
    void answer_overdue() { m_asking = false; }
    // A new engine is being made, for the move or after the old one ended:
    // it runs the newest version the runtime has.
    void moved() { m_newer_version = false; }

    // The main frame committed a document at url.
    void page_committed(std::string_view url);
    // The page the new engine opens: the last service page the window
    // committed (is_service_page(): the service's origin over https), so that the user comes back to where
    // they were and no start page flashes by; the start address when the
    // window has shown none yet.
    std::string address_after_move(std::string_view start_address) const;

    bool asking() const { return m_asking; }
    bool newer_version_waiting() const { return m_newer_version; }

private:
    EngineMoveStep ask(bool page_can_answer);

    bool m_newer_version { false };
    bool m_minimized { false };
    bool m_asking { false };
    std::optional<std::string> m_service_page;
};

}
