/*
 * Checks which pages count as the service's own and how a PermissionDesk decides, asks about and
 * remembers web permissions. A request goes in with an id, a set of kinds and the page's address,
 * and comes back granted, refused or waiting. Waiting requests are settled by one cycle:
 * question_to_show opens a question, and answered or page_left closes it and returns the requests
 * concerned. The tests drive that cycle without a window, and most of them start from a fresh desk
 * because answers last as long as the desk does.
 */
#include "web_permissions.hpp"

#include "build_settings.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace mirtelo;
using Verdict = PermissionDesk::Verdict;

namespace {

std::string const SERVICE = "https://" + std::string(build::SERVICE_HOST);
std::string const WWW_SERVICE = "https://www." + std::string(build::SERVICE_HOST);

TEST(WebPermissions, ServicePagesAreTheServiceHostsOverHttps)
{
    // The cases vary scheme, host, port and user name one at a time. A port or an upper-case
    // scheme keeps a page the service's, while plain http, another subdomain, a longer host name
    // or a user name in the address does not.
    struct Case {
        std::string url;
        bool service;
    };
    Case const cases[] = {
        { SERVICE + "/login?desktop=1", true },
        { WWW_SERVICE + "/inbox", true },
        { "HTTPS://" + std::string(build::SERVICE_HOST) + ":8443/", true },
        { "http://" + std::string(build::SERVICE_HOST) + "/", false },
        { "https://mail." + std::string(build::SERVICE_HOST) + "/", false },
        { "https://" + std::string(build::SERVICE_HOST) + ".evil.example/", false },
        { "https://user@" + std::string(build::SERVICE_HOST) + "/", false },
        { "http://127.0.0.1:8080/", false },
        { "https://localhost/", false },
        { "app://localhost/", false },
        { "http://app.localhost/", false },
        { "https://example.org/", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_service_page(c.url), c.service) << c.url;
}

struct RuleCase {
    WebPermission kind;
    // The verdict expected for a first request from a page of the service. Other origins need no
    // field, since the test expects Refuse from them for each kind.
    Verdict from_service;
};

std::ostream& operator<<(std::ostream& out, RuleCase const& c) { return out << "kind " << static_cast<int>(c.kind); }

class FirstRequest : public testing::TestWithParam<RuleCase> { };

TEST_P(FirstRequest, FollowsTheTableAndRefusesEveryOtherOrigin)
{
    auto const& c = GetParam();
    // One desk serves all the requests of a row. No question is opened or answered in between, so
    // the second host must get the same first verdict as the first one.
    PermissionDesk desk;
    EXPECT_EQ(desk.request(1, c.kind, SERVICE + "/app"), c.from_service);
    EXPECT_EQ(desk.request(2, c.kind, WWW_SERVICE + "/app"), c.from_service);
    for (char const* other : { "https://example.org/", "http://127.0.0.1:8000/", "app://localhost/" })
        EXPECT_EQ(desk.request(3, c.kind, other), Verdict::Refuse) << other;
}

// Wait marks the kinds that need the user's answer. DeviceList is refused here because no camera
// or microphone has been allowed on this desk yet; a later test shows it granted after such an
// answer.
INSTANTIATE_TEST_SUITE_P(Table, FirstRequest, testing::Values(
    RuleCase { WebPermission::Notifications, Verdict::Grant },
    RuleCase { WebPermission::Camera, Verdict::Wait },
    RuleCase { WebPermission::Microphone, Verdict::Wait },
    RuleCase { WebPermission::ScreenSharing, Verdict::Wait },
    RuleCase { WebPermission::Location, Verdict::Wait },
    RuleCase { WebPermission::ClipboardRead, Verdict::Refuse },
    RuleCase { WebPermission::PointerLock, Verdict::Refuse },
    RuleCase { WebPermission::DeviceList, Verdict::Refuse },
    RuleCase { WebPermission::StorageAccess, Verdict::Refuse },
    RuleCase { WebPermission::MediaKeys, Verdict::Refuse },
    RuleCase { WebPermission::AutomaticDownloads, Verdict::Refuse },
    RuleCase { WebPermission::Other, Verdict::Refuse }));

TEST(WebPermissions, TableListsEveryKindOnce)
{
    auto const table = permission_table();
    // Other is the last kind, so its value plus one is the number of kinds. Together with the loop
    // this proves that a kind can serve as an index into the table, and a new kind without a row
    // fails here.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(WebPermission::Other) + 1);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(table[i].kind), i);
    EXPECT_EQ(permission_rule(WebPermission::Other), PermissionRule::Refuse);
}

TEST(WebPermissions, QuestionsSayWhatThePageWants)
{
    EXPECT_EQ(permission_question_text(WebPermission::Camera), "O Mirtelo quer usar sua câmera.");
    EXPECT_EQ(permission_question_text(WebPermission::Microphone), "O Mirtelo quer usar seu microfone.");
    EXPECT_EQ(permission_question_text(WebPermission::ScreenSharing), "O Mirtelo quer compartilhar sua tela.");
    EXPECT_EQ(permission_question_text(WebPermission::Location), "O Mirtelo quer saber sua localização.");
    EXPECT_EQ(permission_question_text(WebPermissions(WebPermission::Camera).add(WebPermission::Microphone)),
        "O Mirtelo quer usar sua câmera e seu microfone.");
    // The set is built with the location first, yet the screen comes first in the text: the
    // wording follows a fixed order, not the order in which kinds were added.
    EXPECT_EQ(permission_question_text(WebPermissions(WebPermission::Location).add(WebPermission::ScreenSharing)),
        "O Mirtelo quer compartilhar sua tela e saber sua localização.");
    // A kind that is decided without the user has no question, which shows as empty text.
    EXPECT_EQ(permission_question_text(WebPermission::Notifications), "");
    EXPECT_EQ(PERMISSION_ALLOW, "Permitir");
    EXPECT_EQ(PERMISSION_REFUSE, "Não permitir");
}

TEST(PermissionDesk, AsksOnceAKindAndKeepsTheAnswerForTheRun)
{
    struct Case {
        PermissionAnswer answer;
        bool granted;
    };
    // The whole cycle runs once for each answer on a desk of its own, since an answer kept from
    // the first pass would settle the second pass's request at once.
    for (auto const c : { Case { PermissionAnswer::Allow, true }, Case { PermissionAnswer::Refuse, false } }) {
        PermissionDesk desk;
        ASSERT_EQ(desk.request(1, WebPermission::Camera, SERVICE + "/call"), Verdict::Wait);
        auto question = desk.question_to_show();
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text, "O Mirtelo quer usar sua câmera.");
        EXPECT_TRUE(desk.asking());
        // One question at a time, however often it is looked for.
        EXPECT_FALSE(desk.question_to_show());

        auto settled = desk.answered(c.answer);
        ASSERT_EQ(settled.size(), 1u);
        EXPECT_EQ(settled[0].id, 1u);
        EXPECT_EQ(settled[0].granted, c.granted);
        EXPECT_FALSE(desk.asking());

        // Asked again in the same run: the answer stands, nobody is asked.
        EXPECT_EQ(desk.request(2, WebPermission::Camera, WWW_SERVICE + "/other"), c.granted ? Verdict::Grant : Verdict::Refuse);
        EXPECT_FALSE(desk.question_to_show());
        // Another kind is another question.
        EXPECT_EQ(desk.request(3, WebPermission::Location, SERVICE + "/map"), Verdict::Wait);
        ASSERT_TRUE(desk.question_to_show());
        // An open question is not an answer: the kind stays without one until answered is called.
        EXPECT_EQ(desk.answer_for(WebPermission::Location), std::nullopt);
    }
}

TEST(PermissionDesk, RequestsThatComeWhileAskedWaitForTheSameAnswer)
{
    PermissionDesk desk;
    ASSERT_EQ(desk.request(1, WebPermission::Microphone, SERVICE + "/"), Verdict::Wait);
    ASSERT_TRUE(desk.question_to_show());
    // Requests 2 and 3 arrive while the question about request 1 is open. Request 2 wants the same
    // kind and shares its answer; request 3 wants another kind and has to wait for a question of
    // its own.
    ASSERT_EQ(desk.request(2, WebPermission::Microphone, SERVICE + "/"), Verdict::Wait);
    ASSERT_EQ(desk.request(3, WebPermission::Location, SERVICE + "/"), Verdict::Wait);
    auto settled = desk.answered(PermissionAnswer::Allow);
    // Two requests are settled by one answer, numbers 1 and 2. Request 3 must not be among them,
    // as the user was not asked about the location.
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_TRUE(settled[0].granted && settled[1].granted);
    auto next = desk.question_to_show();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, "O Mirtelo quer saber sua localização.");
    settled = desk.answered(PermissionAnswer::Refuse);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].id, 3u);
    EXPECT_FALSE(settled[0].granted);
}

TEST(PermissionDesk, CameraWithMicrophoneIsOneQuestionAndTwoAnswers)
{
    PermissionDesk desk;
    auto const both = WebPermissions(WebPermission::Camera).add(WebPermission::Microphone);
    ASSERT_EQ(desk.request(1, both, SERVICE + "/"), Verdict::Wait);
    auto question = desk.question_to_show();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text, "O Mirtelo quer usar sua câmera e seu microfone.");
    // The answer settles one request, but it is stored for each kind in it, which is why the
    // microphone alone is granted afterwards without a question.
    EXPECT_EQ(desk.answered(PermissionAnswer::Allow).size(), 1u);
    EXPECT_EQ(desk.request(2, WebPermission::Microphone, SERVICE + "/"), Verdict::Grant);
    // Device names are the service's once the call has been agreed to.
    EXPECT_EQ(desk.request(3, WebPermission::DeviceList, SERVICE + "/"), Verdict::Grant);
    // The earlier consent belongs to the service's pages. Another origin is still refused on the
    // same desk.
    EXPECT_EQ(desk.request(4, WebPermission::DeviceList, "https://example.org/"), Verdict::Refuse);
}

TEST(PermissionDesk, AKindAlreadyRefusedRefusesTheWholeRequestWithoutAQuestion)
{
    PermissionDesk desk;
    ASSERT_EQ(desk.request(1, WebPermission::Microphone, SERVICE + "/"), Verdict::Wait);
    ASSERT_TRUE(desk.question_to_show());
    desk.answered(PermissionAnswer::Refuse);
    // The camera has no answer yet, but the microphone was refused before. One refused kind
    // decides the whole request, so the user is not asked about the rest.
    EXPECT_EQ(desk.request(2, WebPermissions(WebPermission::Camera).add(WebPermission::Microphone), SERVICE + "/"),
        Verdict::Refuse);
    EXPECT_EQ(desk.request(3, WebPermission::DeviceList, SERVICE + "/"), Verdict::Refuse);
    // PointerLock is refused by the table, not by an answer, and has the same effect on the camera
    // it is requested with.
    EXPECT_EQ(desk.request(4, WebPermissions(WebPermission::Camera).add(WebPermission::PointerLock), SERVICE + "/"),
        Verdict::Refuse);
    EXPECT_FALSE(desk.question_to_show());
}

TEST(PermissionDesk, APageThatLeavesTakesItsQuestionAlongUnanswered)
{
    PermissionDesk desk;
    ASSERT_EQ(desk.request(7, WebPermission::ScreenSharing, SERVICE + "/"), Verdict::Wait);
    ASSERT_EQ(desk.request(8, WebPermission::Camera, SERVICE + "/"), Verdict::Wait);
    ASSERT_TRUE(desk.question_to_show());
    auto refused = desk.page_left();
    // Both ids come back, in the order of the requests: 7, whose question was open, and 8, which
    // had not been asked about. The caller can then refuse each of them towards the engine.
    EXPECT_EQ(refused, (std::vector<PermissionDesk::RequestId> { 7, 8 }));
    EXPECT_FALSE(desk.asking());
    EXPECT_FALSE(desk.question_to_show());
    // Nothing was answered: the next page is asked again.
    EXPECT_EQ(desk.answer_for(WebPermission::ScreenSharing), std::nullopt);
    EXPECT_EQ(desk.request(9, WebPermission::ScreenSharing, SERVICE + "/"), Verdict::Wait);
    // An answer with no question open changes nothing.
    PermissionDesk idle;
    EXPECT_TRUE(idle.answered(PermissionAnswer::Allow).empty());
    EXPECT_EQ(idle.answer_for(WebPermission::Camera), std::nullopt);
}

TEST(PermissionDesk, AnEmptyRequestIsRefused)
{
    PermissionDesk desk;
    // With no kinds there is nothing to ask or to grant, so the request must not be left waiting
    // for a question that would have no text.
    EXPECT_EQ(desk.request(1, WebPermissions {}, SERVICE + "/"), Verdict::Refuse);
}

}
