/*
 * Checks the decisions taken when a page or the browser process dies, when a window is asked to
 * close, and when a server or certificate error needs a page of its own. The crash and restart
 * tables feed a list of moments to one object and compare the whole list of answers, so earlier
 * ends shape later ones. The close tests drive a small state machine by hand: a request may ask
 * the page, and then agreement, staying or an overdue answer settles it. The remaining tests call
 * functions that keep no state between calls.
 */
#include "error_page.hpp"
#include "page_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace mirtelo;
using namespace std::chrono_literals;

namespace {

struct CrashCase {
    char const* why;
    // When each death happens, from the first.
    std::vector<std::chrono::milliseconds> deaths;
    // One answer per death, in the same order.
    std::vector<CrashResponse> responses;
};

// Names the case in failure messages; the names may hold blanks here because this table has no
// name generator and its tests are numbered.
std::ostream& operator<<(std::ostream& out, CrashCase const& c) { return out << c.why; }

class CrashLoopTable : public testing::TestWithParam<CrashCase> { };

TEST_P(CrashLoopTable, ReloadsOnceThenShowsTheErrorPage)
{
    auto const& c = GetParam();
    CrashLoop loop;
    // A fixed start, not now(), keeps every run the same, and the hour keeps the first death away
    // from a default time point.
    auto const start = CrashLoop::Clock::time_point {} + 1h;
    std::vector<CrashResponse> responses;
    for (auto at : c.deaths)
        responses.push_back(loop.process_ended(start + at));
    // Compares the lists whole, so a failure shows the full sequence of answers and not just the
    // first wrong one.
    EXPECT_EQ(responses, c.responses);
}

constexpr auto RELOAD = CrashResponse::Reload;
constexpr auto ERROR_PAGE = CrashResponse::ShowErrorPage;

// The window is 30 s and its end is outside it: a gap of 29999 ms shows the error page, 30000 ms
// reloads. In the row of deaths that keep coming, the last at 40000 ms is past 30 s from the first
// but only 20000 ms after the one before, so it still gets the error page.
INSTANTIATE_TEST_SUITE_P(Table, CrashLoopTable, testing::Values(
    CrashCase { "one death", { 0ms }, { RELOAD } },
    CrashCase { "a second death at once", { 0ms, 10ms }, { RELOAD, ERROR_PAGE } },
    CrashCase { "a second death just inside the window", { 0ms, 29999ms }, { RELOAD, ERROR_PAGE } },
    CrashCase { "a second death when the window has passed", { 0ms, 30000ms }, { RELOAD, RELOAD } },
    // The retry on the error page loads the page again; dying again at once
    // is judged from the last death, not the first.
    CrashCase { "deaths that keep coming", { 0ms, 5000ms, 20000ms, 40000ms }, { RELOAD, ERROR_PAGE, ERROR_PAGE, ERROR_PAGE } },
    CrashCase { "rare deaths", { 0ms, 31s, 62s }, { RELOAD, RELOAD, RELOAD } }));

// What happens to a window's engine, at a time from the first end: its
// browser process ends, or the user presses "Tentar novamente".
enum class EngineEvent {
    Ends,
    UserTriesAgain,
};

struct BrowserCase {
    char const* why;
    // Must be in time order, since the events are played as listed. A press of the button adds no
    // answer, so this list can be longer than the responses.
    std::vector<std::pair<std::chrono::milliseconds, EngineEvent>> events;
    // One answer per end.
    std::vector<BrowserEndResponse> responses;
};

std::ostream& operator<<(std::ostream& out, BrowserCase const& c) { return out << c.why; }

class BrowserRestartsTable : public testing::TestWithParam<BrowserCase> { };

TEST_P(BrowserRestartsTable, StartsAgainThreeTimesInTwoMinutesThenGivesUp)
{
    auto const& c = GetParam();
    BrowserRestarts restarts;
    auto const start = BrowserRestarts::Clock::time_point {} + 1h;
    std::vector<BrowserEndResponse> responses;
    // Only an end is given a time; start_over takes none, so the moment of a press matters only
    // for its place in the order.
    for (auto [at, event] : c.events) {
        if (event == EngineEvent::Ends)
            responses.push_back(restarts.process_ended(start + at));
        else
            restarts.start_over();
    }
    EXPECT_EQ(responses, c.responses);
}

constexpr auto ENDS = EngineEvent::Ends;
constexpr auto TRY_AGAIN = EngineEvent::UserTriesAgain;
constexpr auto AGAIN = BrowserEndResponse::StartAgain;
constexpr auto GIVE_UP = BrowserEndResponse::GiveUp;

// Restarts of the last two minutes are counted, and one exactly 120 s old has dropped out. With
// ends every 50 s, the one at 150 s finds only 50 s and 100 s and starts again; at 160 s there are
// three, so it gives up. In the last row, the end at 121 s finds only the restart at 2 s; had the
// refusals at 3 s and 119 s counted, there would be three and it would give up.
INSTANTIATE_TEST_SUITE_P(Table, BrowserRestartsTable, testing::Values(
    BrowserCase { "one end", { { 0ms, ENDS } }, { AGAIN } },
    BrowserCase { "an engine that dies at every start",
        { { 0ms, ENDS }, { 1s, ENDS }, { 2s, ENDS }, { 3s, ENDS } }, { AGAIN, AGAIN, AGAIN, GIVE_UP } },
    BrowserCase { "the fourth end just inside two minutes of the first",
        { { 0ms, ENDS }, { 1s, ENDS }, { 2s, ENDS }, { 119999ms, ENDS } }, { AGAIN, AGAIN, AGAIN, GIVE_UP } },
    BrowserCase { "the fourth end two minutes after the first",
        { { 0ms, ENDS }, { 1s, ENDS }, { 2s, ENDS }, { 120s, ENDS } }, { AGAIN, AGAIN, AGAIN, AGAIN } },
    // The window slides: it is the last two minutes that count, not a
    // period that began with the first end.
    BrowserCase { "ends that keep coming every 50 s",
        { { 0s, ENDS }, { 50s, ENDS }, { 100s, ENDS }, { 150s, ENDS }, { 160s, ENDS } },
        { AGAIN, AGAIN, AGAIN, AGAIN, GIVE_UP } },
    BrowserCase { "rare ends", { { 0s, ENDS }, { 10min, ENDS }, { 20min, ENDS }, { 30min, ENDS }, { 40min, ENDS } },
        { AGAIN, AGAIN, AGAIN, AGAIN, AGAIN } },
    BrowserCase { "trying again starts a fresh count",
        { { 0s, ENDS }, { 1s, ENDS }, { 2s, ENDS }, { 3s, ENDS }, { 4s, TRY_AGAIN }, { 5s, ENDS }, { 6s, ENDS },
            { 7s, ENDS }, { 8s, ENDS } },
        { AGAIN, AGAIN, AGAIN, GIVE_UP, AGAIN, AGAIN, AGAIN, GIVE_UP } },
    BrowserCase { "giving up does not count as a restart",
        { { 0s, ENDS }, { 1s, ENDS }, { 2s, ENDS }, { 3s, ENDS }, { 119s, ENDS }, { 121s, ENDS } },
        { AGAIN, AGAIN, AGAIN, GIVE_UP, GIVE_UP, AGAIN } }));

TEST(CloseRequest, APageThatCannotAnswerNeverKeepsTheWindow)
{
    CloseRequest close;
    // With no page to ask, the request itself counts as the agreement, so has_agreed is true
    // without any further call.
    EXPECT_EQ(close.requested(false), CloseStep::CloseNow);
    EXPECT_TRUE(close.has_agreed());
}

TEST(CloseRequest, ThePageIsAskedAndSilenceClosesAfterTheBound)
{
    CloseRequest close;
    EXPECT_EQ(close.requested(true), CloseStep::AskPage);
    EXPECT_TRUE(close.asking());
    EXPECT_FALSE(close.has_agreed());
    // Called when the wait for an answer runs out. True means the window must close now, and the
    // call also records the agreement checked next.
    EXPECT_TRUE(close.answer_overdue());
    EXPECT_TRUE(close.has_agreed());
    // Agreed once, a later close goes through without asking again.
    EXPECT_EQ(close.requested(true), CloseStep::CloseNow);
}

TEST(CloseRequest, AQuestionToTheUserStopsTheBoundAndStayingKeepsTheWindow)
{
    CloseRequest close;
    // ASSERT, because the steps below mean nothing unless the page was really asked.
    ASSERT_EQ(close.requested(true), CloseStep::AskPage);
    close.question_shown();
    EXPECT_TRUE(close.question_showing());
    // Once the question is in front of the user, the time limit no longer applies: the user may
    // take as long as they like.
    EXPECT_FALSE(close.answer_overdue());
    close.stayed();
    EXPECT_FALSE(close.asking());
    EXPECT_FALSE(close.has_agreed());
    EXPECT_FALSE(close.answer_overdue()) << "a bound left over from the last ask must not close the window";
    // The next close asks the page afresh, and its silence closes.
    ASSERT_EQ(close.requested(true), CloseStep::AskPage);
    // A new ask must clear the question of the last one, or the silence tested next would never
    // close the window.
    EXPECT_FALSE(close.question_showing());
    EXPECT_TRUE(close.answer_overdue());
}

TEST(CloseRequest, LeavingClosesAndTheBoundThenDoesNothing)
{
    CloseRequest close;
    ASSERT_EQ(close.requested(true), CloseStep::AskPage);
    close.question_shown();
    close.agreed();
    EXPECT_TRUE(close.has_agreed());
    EXPECT_FALSE(close.asking());
    // A late time limit finds the request already settled and returns false, so the close is not
    // started a second time.
    EXPECT_FALSE(close.answer_overdue());
}

struct ActivationCase {
    char const* why;
    bool page_can_answer;
    PageActivation activation;
    CloseStep step;
};

std::ostream& operator<<(std::ostream& out, ActivationCase const& c) { return out << c.why; }

class CloseWithActivation : public testing::TestWithParam<ActivationCase> { };

TEST_P(CloseWithActivation, OnlyAPageTheUserTouchedMayAsk)
{
    auto const& c = GetParam();
    // Checked against the enum itself, so only Sticky may let a page ask, whatever the rest of the
    // row says.
    EXPECT_EQ(asks_before_leaving(c.activation), c.activation == PageActivation::Sticky);
    CloseRequest close;
    EXPECT_EQ(close.requested(c.page_can_answer, c.activation), c.step);
    // The two outcomes exclude each other: closing now has agreed and asks nothing, asking has not
    // agreed yet.
    EXPECT_EQ(close.has_agreed(), c.step == CloseStep::CloseNow);
    EXPECT_EQ(close.asking(), c.step == CloseStep::AskPage);
}

// Here the names do become test names, so they must stay unique and free of blanks. Asking needs
// both conditions: a page that can answer and a touch by the user.
INSTANTIATE_TEST_SUITE_P(Cases, CloseWithActivation, testing::Values(
    ActivationCase { "Untouched", true, PageActivation::None, CloseStep::CloseNow },
    ActivationCase { "Touched", true, PageActivation::Sticky, CloseStep::AskPage },
    ActivationCase { "TouchedButNotAnswering", false, PageActivation::Sticky, CloseStep::CloseNow },
    ActivationCase { "UntouchedAndNotAnswering", false, PageActivation::None, CloseStep::CloseNow }),
    [](auto const& test) { return std::string(test.param.why); });

struct ResponseCase {
    char const* why;
    unsigned status;
    std::string body;
    bool empty_error;
};

std::ostream& operator<<(std::ostream& out, ResponseCase const& c) { return out << c.why; }

class EmptyErrorResponse : public testing::TestWithParam<ResponseCase> { };

TEST_P(EmptyErrorResponse, OnlyAnErrorWithNothingToShowGetsTheClientsPage)
{
    auto const& c = GetParam();
    EXPECT_EQ(is_empty_error_response(c.status, c.body), c.empty_error);
}

// The error range starts at 400, with 399 just below it. Blanks and a NUL count as nothing to
// show, while a single letter is a body. The NUL is built with a length because a plain "\0"
// literal would make an empty string and test a different input.
INSTANTIATE_TEST_SUITE_P(Table, EmptyErrorResponse, testing::Values(
    ResponseCase { "an empty 502", 502, "", true },
    ResponseCase { "a 500 of blanks", 500, " \r\n\t ", true },
    ResponseCase { "the NUL an engine hands over for an empty body", 503, std::string(1, '\0'), true },
    ResponseCase { "a 400 with nothing", 400, "", true },
    ResponseCase { "the service's own error page", 502, "<h1>Manutenção</h1>", false },
    ResponseCase { "a one-letter body", 404, "x", false },
    ResponseCase { "an empty 200", 200, "", false },
    ResponseCase { "an empty redirect", 302, "", false },
    ResponseCase { "an empty 399", 399, "", false },
    ResponseCase { "no response at all", 0, "", false }));

TEST(CertificateProblems, AreNamedInOneOrderWhateverTheEngineSaid)
{
    // Given in the opposite order to the expected text, so a function that merely followed its
    // input would fail.
    std::vector<CertificateProblem> const reported { CertificateProblem::Revoked, CertificateProblem::BadIdentity };
    EXPECT_EQ(describe_certificate_problems(reported), "Certificado: emitido para outro endereço; revogado");
    std::vector<CertificateProblem> const expired { CertificateProblem::Expired };
    EXPECT_EQ(describe_certificate_problems(expired), "Certificado: expirado");
    // With no problem named, the text falls back to a general one instead of ending after the
    // colon.
    EXPECT_EQ(describe_certificate_problems({}), "Certificado inválido");
}

TEST(InsecureConnectionPage, OffersTheRetryOnlyAndEscapesTheDetail)
{
    // The delay is only a required argument here: this kind of page does not reload by itself.
    auto const page = render_error_page(ErrorPageKind::InsecureConnection, "<b>\"x\"</b>", FIRST_RETRY_DELAY);
    EXPECT_NE(page.find("A conexão não é segura."), std::string::npos);
    EXPECT_NE(page.find("Tentar novamente"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // Looks for the escaped form too, as the missing tag alone would also pass if the detail had
    // been dropped.
    EXPECT_NE(page.find("&lt;b&gt;&quot;x&quot;&lt;/b&gt;"), std::string::npos);
    // One button: the retry. Nothing leads past the certificate.
    EXPECT_EQ(page.find("<button"), page.rfind("<button"));
    EXPECT_EQ(page.find("<a "), std::string::npos);
}

}
