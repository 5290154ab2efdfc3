#include "url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

using namespace mirtelo;

namespace {

bool lies_within(std::string_view part, std::string_view whole)
{
    if (part.empty())
        return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Every URL a conforming engine writes, read back: the reader must agree
// with the engine's own parts for each of them.
TEST(ReadPageUrl, AgreesWithEveryPassingUrlTestCase)
{
    std::ifstream in(MIRTELO_WPT_URL_TEST_DATA);
    ASSERT_TRUE(in) << MIRTELO_WPT_URL_TEST_DATA;
    auto const cases = nlohmann::json::parse(in);

    std::size_t passing = 0;
    for (auto const& c : cases) {
        if (!c.is_object() || c.value("failure", false))
            continue;
        ++passing;
        auto const href = c.at("href").get<std::string>();
        auto const protocol = c.at("protocol").get<std::string>();
        auto const hostname = c.at("hostname").get<std::string>();
        auto const username = c.at("username").get<std::string>();
        auto const password = c.at("password").get<std::string>();
        SCOPED_TRACE(href);

        auto page = read_page_url(href);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(std::string(page->scheme) + ":", protocol);
        EXPECT_EQ(page->host, hostname);
        EXPECT_EQ(page->username, username);
        EXPECT_EQ(page->password, password);
        EXPECT_EQ(page->has_credentials, !username.empty() || !password.empty());
        for (auto part : { page->scheme, page->username, page->password, page->host })
            EXPECT_TRUE(lies_within(part, href));
    }
    // The data file's own description: 891 cases, 267 of them failures.
    EXPECT_EQ(passing, 624u);
}

struct ReadCase {
    char const* url;
    bool readable;
    char const* scheme = "";
    char const* host = "";
    bool has_credentials = false;
};

class ReadPageUrlForms : public testing::TestWithParam<ReadCase> { };

TEST_P(ReadPageUrlForms, FindsSchemeHostAndCredentials)
{
    auto const& c = GetParam();
    auto page = read_page_url(c.url);
    ASSERT_EQ(page.has_value(), c.readable) << c.url;
    if (!page)
        return;
    EXPECT_EQ(page->scheme, c.scheme) << c.url;
    EXPECT_EQ(page->host, c.host) << c.url;
    EXPECT_EQ(page->has_credentials, c.has_credentials) << c.url;
}

// Forms the test data above does not hold: text that is no URL, and
// authorities no engine writes, which must still fall on the side the
// guard refuses (credentials noticed, host not mistaken for another).
INSTANTIATE_TEST_SUITE_P(Table, ReadPageUrlForms, testing::Values(
    ReadCase { "", false },
    ReadCase { ":", false },
    ReadCase { "://localhost/", false },
    ReadCase { "localhost", false },
    ReadCase { "1http://localhost/", false },
    ReadCase { "+http://localhost/", false },
    ReadCase { "ht tp://localhost/", false },
    ReadCase { "h:", true, "h", "" },
    ReadCase { "a+b-c.d://x/", true, "a+b-c.d", "x" },
    ReadCase { "HTTP://LOCALHOST/", true, "HTTP", "LOCALHOST" },
    ReadCase { "http:/", true, "http", "" },
    ReadCase { "http:", true, "http", "" },
    ReadCase { "http://", true, "http", "" },
    ReadCase { "http://@localhost/", true, "http", "localhost", true },
    ReadCase { "http://a@b@localhost/", true, "http", "localhost", true },
    ReadCase { "http://[::1", true, "http", "[::1" },
    ReadCase { "http://[::1]:80:90/", true, "http", "[::1]" },
    ReadCase { "http://localhost:80:90/", true, "http", "localhost" },
    ReadCase { "http://localhost?@evil.example/", true, "http", "localhost" },
    ReadCase { "http://localhost#@evil.example/", true, "http", "localhost" },
    ReadCase { "sc:/.//localhost/", true, "sc", "" },
    ReadCase { "blob:https://localhost/0-1", true, "blob", "" },
    ReadCase { "view-source:https://localhost/", true, "view-source", "" }));

// The reader is handed a view, not a terminated string: a URL cut short
// inside a larger buffer is read up to the cut and no further.
TEST(ReadPageUrl, StopsAtTheEndOfTheView)
{
    std::string const buffer = "https://user:pw@[::1]:8080/path";
    struct {
        std::size_t length;
        char const* host;
        bool has_credentials;
    } const cuts[] = {
        { 6, "", false },           // https:
        { 8, "", false },           // https://
        { 12, "user", false },      // https://user
        { 16, "", true },           // https://user:pw@
        { 19, "[::", true },        // https://user:pw@[::
        { 21, "[::1]", true },      // https://user:pw@[::1]
        { 23, "[::1]", true },      // https://user:pw@[::1]:8
    };
    for (auto const& cut : cuts) {
        std::string_view const view(buffer.data(), cut.length);
        auto page = read_page_url(view);
        ASSERT_TRUE(page.has_value()) << view;
        EXPECT_EQ(page->host, cut.host) << view;
        EXPECT_EQ(page->has_credentials, cut.has_credentials) << view;
        EXPECT_TRUE(lies_within(page->host, view)) << view;
    }
    EXPECT_FALSE(read_page_url(std::string_view(buffer.data(), 5)).has_value());
}

}
