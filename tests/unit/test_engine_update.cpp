#include "engine_update.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mirtelo;

namespace {

// What happens to a window while a newer engine may be waiting.
enum class Event {
    NewVersion,
    NewVersionPageStuck,
    Minimize,
    MinimizePageStuck,
    Show,
    PageLetsGo,
    PageAsksToStay,
    AnswerOverdue,
    Moved,
};

struct MoveCase {
    char const* why;
    std::vector<Event> events;
    // One step for each event that answers with one (all but Show,
    // AnswerOverdue and Moved).
    std::vector<EngineMoveStep> steps;
};

std::ostream& operator<<(std::ostream& out, MoveCase const& c) { return out << c.why; }

class EngineMoveTable : public testing::TestWithParam<MoveCase> { };

TEST_P(EngineMoveTable, MovesOnlyWhereTheUserDoesNotSeeItAndNothingIsLost)
{
    auto const& c = GetParam();
    EngineUpdate update;
    std::vector<EngineMoveStep> steps;
    for (auto event : c.events) {
        switch (event) {
        case Event::NewVersion: steps.push_back(update.newer_version_available(true)); break;
        case Event::NewVersionPageStuck: steps.push_back(update.newer_version_available(false)); break;
        case Event::Minimize: steps.push_back(update.window_minimized(true)); break;
        case Event::MinimizePageStuck: steps.push_back(update.window_minimized(false)); break;
        case Event::Show: update.window_shown(); break;
        case Event::PageLetsGo: steps.push_back(update.page_answered(PageActivation::None)); break;
        case Event::PageAsksToStay: steps.push_back(update.page_answered(PageActivation::Sticky)); break;
        case Event::AnswerOverdue: update.answer_overdue(); break;
        case Event::Moved: update.moved(); break;
        }
    }
    EXPECT_EQ(steps, c.steps);
}

using enum Event;
constexpr auto WAIT = EngineMoveStep::Wait;
constexpr auto ASK = EngineMoveStep::AskPage;
constexpr auto MOVE = EngineMoveStep::Move;

INSTANTIATE_TEST_SUITE_P(Table, EngineMoveTable, testing::Values(
    MoveCase { "no newer engine: minimizing does nothing", { Minimize, Show, Minimize }, { WAIT, WAIT } },
    MoveCase { "the user is looking: it waits", { NewVersion }, { WAIT } },
    MoveCase { "the next minimize asks the page, which lets go", { NewVersion, Minimize, PageLetsGo }, { WAIT, ASK, MOVE } },
    MoveCase { "already down when it comes: asked at once", { Minimize, NewVersion, PageLetsGo }, { WAIT, ASK, MOVE } },
    MoveCase { "unsaved work: no move", { NewVersion, Minimize, PageAsksToStay }, { WAIT, ASK, WAIT } },
    MoveCase { "unsaved work: asked again only at the next minimize",
        { NewVersion, Minimize, PageAsksToStay, Minimize, Show, Minimize, PageLetsGo }, { WAIT, ASK, WAIT, WAIT, ASK, MOVE } },
    MoveCase { "back before the page answered: no move while the user looks",
        { NewVersion, Minimize, Show, PageLetsGo }, { WAIT, ASK, WAIT } },
    MoveCase { "one ask at a time", { NewVersion, Minimize, NewVersion, PageLetsGo }, { WAIT, ASK, WAIT, MOVE } },
    MoveCase { "a page that cannot be asked is never left", { NewVersion, MinimizePageStuck }, { WAIT, WAIT } },
    MoveCase { "the same when the version comes while down", { Minimize, NewVersionPageStuck }, { WAIT, WAIT } },
    MoveCase { "a page that does not answer keeps its engine this time",
        { NewVersion, Minimize, AnswerOverdue, PageLetsGo, Show, Minimize, PageLetsGo }, { WAIT, ASK, WAIT, ASK, MOVE } },
    MoveCase { "an answer nobody asked for moves nothing", { NewVersion, PageLetsGo }, { WAIT, WAIT } },
    MoveCase { "moved: the next minimize has nothing to do",
        { NewVersion, Minimize, PageLetsGo, Moved, Show, Minimize }, { WAIT, ASK, MOVE, WAIT } },
    MoveCase { "a still newer one after the move, the window still down: asked at once",
        { NewVersion, Minimize, PageLetsGo, Moved, NewVersion, PageLetsGo }, { WAIT, ASK, MOVE, ASK, MOVE } },
    MoveCase { "a still newer one once the user is back waits for the next minimize",
        { NewVersion, Minimize, PageLetsGo, Moved, Show, NewVersion, Minimize, PageLetsGo }, { WAIT, ASK, MOVE, WAIT, ASK, MOVE } }));

std::string service(std::string path) { return "https://" + std::string(build::SERVICE_HOST) + path; }

struct AddressCase {
    char const* why;
    std::vector<std::string> committed;
    std::string opened;
};

std::ostream& operator<<(std::ostream& out, AddressCase const& c) { return out << c.why; }

class EngineMoveAddress : public testing::TestWithParam<AddressCase> { };

TEST_P(EngineMoveAddress, IsTheLastServicePageTheUserWasOn)
{
    auto const& c = GetParam();
    EngineUpdate update;
    for (auto const& url : c.committed)
        update.page_committed(url);
    EXPECT_EQ(update.address_after_move("http://app.localhost/"), c.opened);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineMoveAddress, testing::Values(
    AddressCase { "nothing committed yet: the start page", {}, "http://app.localhost/" },
    AddressCase { "only the start page: the start page", { "http://app.localhost/" }, "http://app.localhost/" },
    AddressCase { "the service page, with its query and fragment",
        { "http://app.localhost/", service("/inbox?folder=2#m-17") }, service("/inbox?folder=2#m-17") },
    AddressCase { "the last of several", { service("/inbox"), "https://www." + std::string(build::SERVICE_HOST) + "/settings" },
        "https://www." + std::string(build::SERVICE_HOST) + "/settings" },
    AddressCase { "the client's own pages after it are not where the user was",
        { service("/inbox"), "http://app.localhost/closing", "app://localhost/", "https://appfile.localhost/x" }, service("/inbox") },
    AddressCase { "a page on this machine is not the service's", { "http://127.0.0.1:8080/inbox" }, "http://app.localhost/" },
    AddressCase { "nothing the guard refuses", { service("/inbox"), "https://elsewhere.example/", "file:///C:/notes.txt",
        "https://user@" + std::string(build::SERVICE_HOST) + "/" }, service("/inbox") }));

}
