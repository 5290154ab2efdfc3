// A login page that sends the window to an address the window refuses, as
// a service in maintenance may (a page on another host, a sign-in provider
// that is down): the filter's way back to the login page would lead there
// again at once, in every client of the service. The window shows the error
// page under the login page instead, and tries again on the back-off. The
// real window, with a filter of the test's own that sends refused pages to a
// login page on 127.0.0.1.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "back_off.hpp"
#include "guard.hpp"
#include "sent_away.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.2 where nothing listens: connections are refused.
int closed_port()
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, REFUSED_LOOPBACK, &address.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

struct Away {
    char const* name;
    // Where the login page sends the window: a refused address that
    // answers with a page, or one that cannot be reached at all.
    bool answers;
};

std::ostream& operator<<(std::ostream& out, Away const& away) { return out << away.name; }

class SentAway : public ::testing::TestWithParam<Away> {
protected:
    void SetUp() override
    {
        auto const login = m_server.url(ADMITTED_LOOPBACK, "/login");
        auto const away = GetParam().answers
            ? m_server.url(REFUSED_LOOPBACK, "/maintenance")
            : "http://" + std::string(REFUSED_LOOPBACK) + ":" + std::to_string(closed_port()) + "/maintenance";
        m_server.answer("/login", redirect_to(away));
        m_server.answer("/maintenance", html_page("<!doctype html><title>maintenance</title><p>back soon</p>"));
        auto filter = std::make_shared<shell::NavigationFilter const>([login](std::string_view url) -> std::optional<std::string> {
            if (is_allowed_page_url(url))
                return std::nullopt;
            return login;
        });
        // The page-load guard is handed every notification; one for a page
        // the window refuses would have it send the window to the login
        // page again, around the loop.
        auto refused_reports = m_refused_reports;
        auto hook = std::make_shared<shell::PageLoadHook const>([refused_reports](shell::WebView&, shell::PageLoadPayload const& payload) {
            if (!is_allowed_page_url(payload.url))
                refused_reports->push_back(payload.url);
        });
        m_harness = WindowHarness::start(hook, filter);
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));
    }

    std::vector<Clock::time_point> logins() const { return m_server.arrivals(ADMITTED_LOOPBACK, "/login"); }

    // What the window shows: its address, the error page's title and detail,
    // and the wait its own retry was given.
    struct Shown {
        std::string url;
        std::string title;
        std::string detail;
        long long retry_after { -1 };
    };
    std::optional<Shown> shown()
    {
        auto page = m_harness->call(R"js(
            const text = (id) => { const e = document.getElementById(id); return e ? e.textContent : ""; };
            const scripts = [...document.scripts].map((s) => s.textContent).join("\n");
            const timer = /location\.reload\(\), (\d+)\)/.exec(scripts);
            return { title: text("title"), detail: text("detail"), retry: timer ? Number(timer[1]) : -1 };
        )js");
        if (!page || !page->is_object())
            return std::nullopt;
        auto const* uri = webkit_web_view_get_uri(m_harness->view());
        return Shown { uri ? uri : "", (*page)["title"], (*page)["detail"], (*page)["retry"] };
    }

    LoopbackServer m_server;
    std::shared_ptr<std::vector<std::string>> m_refused_reports = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<WindowHarness> m_harness;
};

TEST_P(SentAway, TheLoginPageThatSendsTheWindowAwayMeetsTheErrorPageAndItsBackOff)
{
    auto const login = m_server.url(ADMITTED_LOOPBACK, "/login");
    webkit_web_view_load_uri(m_harness->view(), login.c_str());

    // The first load and two retries; a window going around the loop would
    // have asked thousands of times by then.
    ASSERT_TRUE(run_until([&] { return logins().size() >= 3; }, 30s))
        << logins().size() << " requests for the login page; the window shows "
        << (webkit_web_view_get_uri(m_harness->view()) ? webkit_web_view_get_uri(m_harness->view()) : "nothing");
    auto const asked = logins();
    // Each no sooner than its step allows (less a little for the clock).
    EXPECT_GE(asked[1] - asked[0], retry_step(1).shortest - 20ms);
    EXPECT_GE(asked[2] - asked[1], retry_step(2).shortest - 20ms);

    // The third error page counts every failure in a row: the refused
    // page's own answer does not start the back-off anew. It stands for six
    // seconds at least, under the login page.
    auto const third = retry_step(3);
    std::optional<Shown> page;
    ASSERT_TRUE(run_until([&] {
        page = shown();
        return page && page->title == "O serviço não respondeu como esperado." && page->retry_after >= third.shortest.count()
            && page->retry_after <= third.longest.count();
    }, 20s)) << (page ? page->url + " titled \"" + page->title + "\", retry after " + std::to_string(page->retry_after) + " ms"
                      : "no page could be read");
    EXPECT_EQ(logins().size(), 3u);
    EXPECT_EQ(page->url, login) << "the error page must stand under the login page, which its retry loads";
    EXPECT_EQ(page->detail, SENT_AWAY_DETAIL);
    for (auto const& url : *m_refused_reports)
        ADD_FAILURE() << "the guard was handed a page the window refuses: " << url;
}

INSTANTIATE_TEST_SUITE_P(Redirects, SentAway,
    ::testing::Values(Away { "ToAPageThatAnswers", true }, Away { "ToAnAddressThatCannotBeReached", false }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
