/*
 * Plays scripted print requests, dialog closings and user interactions into a PagePrints and
 * checks the answer to each request. Times are passed in, not waited for, so a long pause costs
 * nothing. Each row of the table is one history, walked in order on one object, so an answer
 * depends on the events before it. A row closes a shown dialog before it expects another, because
 * a request made while one is up is answered AlreadyShowing.
 */
#include "page_prints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirtelo {
namespace {

using namespace std::chrono_literals;
using Clock = PagePrints::Clock;

// One thing that happens to the window's print dialog, at a time in seconds
// from the start, and what a request must be answered.
enum class Step { PageAsks, UserAsks, DialogClosed, UserInteracts };

struct Event {
    Step step;
    double at;
    // Read only for the two asking steps; the default lets rows leave it out for DialogClosed and
    // UserInteracts, which have no answer to check.
    PrintAnswer expected { PrintAnswer::ShowDialog };
};

struct PrintCase {
    char const* name;
    std::vector<Event> events;
};

// GoogleTest prints the parameter of a failing case through this; without it the message would
// show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, PrintCase const& c) { return out << c.name; }

constexpr auto SHOW = PrintAnswer::ShowDialog;
constexpr auto SHOWING = PrintAnswer::AlreadyShowing;
constexpr auto REFUSE = PrintAnswer::Refuse;
// The rows add this to times in seconds, so it holds only while PAGE_PRINT_PAUSE itself counts in
// seconds.
constexpr double PAUSE = double(PAGE_PRINT_PAUSE.count());

class PagePrintsTable : public testing::TestWithParam<PrintCase> { };

TEST_P(PagePrintsTable, AnswersEachRequest)
{
    // One object for the whole row: what it remembers from earlier steps is what the later answers
    // test.
    PagePrints prints;
    auto const start = Clock::now();
    int index = 0;
    for (auto const& event : GetParam().events) {
        // A duration in double does not convert implicitly to the clock's own ticks, hence the
        // cast. Closing at 1 and asking at 1 + PAUSE gives a gap of exactly PAUSE, which the table
        // expects to count as a pause.
        auto const now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(event.at));
        switch (event.step) {
        case Step::PageAsks:
            EXPECT_EQ(prints.requested(PrintSource::Page, now), event.expected) << "page's request, step " << index;
            break;
        case Step::UserAsks:
            EXPECT_EQ(prints.requested(PrintSource::User, now), event.expected) << "user's request, step " << index;
            break;
        case Step::DialogClosed:
            prints.dialog_closed(now);
            break;
        case Step::UserInteracts:
            // Takes no time: only the place of this step among the others matters, and its number
            // of seconds just keeps the row readable.
            prints.user_interacted();
            break;
        }
        // Counts every step from 0, closings included, so "step 2" in
        // ALoopGetsTwoDialogsThenNothing is the page's second request, at second 1.
        ++index;
    }
}

// The gap runs from the closing of a dialog to the next request: one open from 0 to 5 * PAUSE and
// asked for again at once leaves a gap of 0, so the third request is refused. Once refused,
// waiting 10 * PAUSE does not help; an interaction or the user's own print does. The case names
// become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PagePrintsTable, testing::Values(
    PrintCase { "APageThatPrintsOnceGetsTheDialog", {
        { Step::PageAsks, 0, SHOW } } },
    PrintCase { "APrintWhileTheDialogIsUpIsIgnored", {
        { Step::PageAsks, 0, SHOW }, { Step::PageAsks, 1, SHOWING }, { Step::PageAsks, 2, SHOWING },
        { Step::DialogClosed, 3 }, { Step::PageAsks, 3 + PAUSE, SHOW } } },
    PrintCase { "ALoopGetsTwoDialogsThenNothing", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::PageAsks, 2, REFUSE }, { Step::PageAsks, 2, REFUSE } } },
    PrintCase { "ARefusedPageStaysRefusedHoweverLongItWaits", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::PageAsks, 2, REFUSE }, { Step::PageAsks, 2 + 10 * PAUSE, REFUSE } } },
    PrintCase { "TheUsersInteractionLetsThePagePrintAgain", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::PageAsks, 2, REFUSE }, { Step::UserInteracts, 3 },
        { Step::PageAsks, 3, SHOW }, { Step::DialogClosed, 4 },
        { Step::PageAsks, 4, SHOW }, { Step::DialogClosed, 5 },
        { Step::PageAsks, 5, REFUSE } } },
    PrintCase { "APrintButtonClickedEachTimeIsAlwaysHonoured", {
        { Step::UserInteracts, 0 }, { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::UserInteracts, 1 }, { Step::PageAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::UserInteracts, 2 }, { Step::PageAsks, 2, SHOW }, { Step::DialogClosed, 3 },
        { Step::UserInteracts, 3 }, { Step::PageAsks, 3, SHOW } } },
    PrintCase { "PrintsWithAPauseBetweenThemAreNotALoop", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1 + PAUSE, SHOW }, { Step::DialogClosed, 2 + PAUSE },
        { Step::PageAsks, 2 + 2 * PAUSE, SHOW }, { Step::DialogClosed, 3 + 2 * PAUSE },
        { Step::PageAsks, 3 + 3 * PAUSE, SHOW } } },
    PrintCase { "APauseStartsTheCountAfresh", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1 + PAUSE, SHOW }, { Step::DialogClosed, 2 + PAUSE },
        { Step::PageAsks, 2 + PAUSE, SHOW }, { Step::DialogClosed, 3 + PAUSE },
        { Step::PageAsks, 3 + PAUSE, REFUSE } } },
    PrintCase { "TheTimeADialogStaysOpenDoesNotHideALoop", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 5 * PAUSE },
        { Step::PageAsks, 5 * PAUSE, SHOW }, { Step::DialogClosed, 10 * PAUSE },
        { Step::PageAsks, 10 * PAUSE, REFUSE } } },
    PrintCase { "TheUsersPrintIsNeverRefusedAndLetsThePagePrintAgain", {
        { Step::PageAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::PageAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::PageAsks, 2, REFUSE },
        { Step::UserAsks, 3, SHOW }, { Step::DialogClosed, 4 },
        { Step::UserAsks, 4, SHOW }, { Step::DialogClosed, 5 },
        { Step::PageAsks, 5, SHOW } } },
    PrintCase { "TheUsersDialogsDoNotCountAgainstThePage", {
        { Step::UserAsks, 0, SHOW }, { Step::DialogClosed, 1 },
        { Step::UserAsks, 1, SHOW }, { Step::DialogClosed, 2 },
        { Step::UserAsks, 2, SHOW }, { Step::DialogClosed, 3 },
        { Step::PageAsks, 3, SHOW }, { Step::DialogClosed, 4 },
        { Step::PageAsks, 4, SHOW } } },
    PrintCase { "TheUserIsAnsweredByTheDialogThatIsUp", {
        { Step::PageAsks, 0, SHOW }, { Step::UserAsks, 1, SHOWING }, { Step::DialogClosed, 2 },
        { Step::UserAsks, 2, SHOW } } }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
