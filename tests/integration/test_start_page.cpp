// The start page in the real window: what the page-load hook hears first,
// what the screen shows, when the page moves on, how the built-in scheme
// answers, and what a load that fails leaves on the screen.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "config.hpp"
#include "error_page.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;

constexpr char const* START_ADDRESS = "app://localhost/";

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::vector<std::uint8_t> read_file(char const* path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

struct ElementBox {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };

    bool contains(int px, int py, int margin) const
    {
        return px >= x - margin && py >= y - margin && px < x + width + margin && py < y + height + margin;
    }
};

ElementBox box_from(nlohmann::json const& rect)
{
    return { static_cast<int>(rect[0].get<double>()), static_cast<int>(rect[1].get<double>()),
        static_cast<int>(rect[2].get<double>() + 0.5), static_cast<int>(rect[3].get<double>() + 0.5) };
}

bool is_orange(Rgb pixel) { return pixel.red >= 230 && pixel.green >= 80 && pixel.green <= 170 && pixel.blue <= 110; }

// Text of the colour #94a3b8 and its anti-aliased edge, well clear of the
// #070B14 background.
bool is_light(Rgb pixel) { return pixel.blue >= 90 && pixel.red >= 60; }

TEST(StartPage, FirstNotificationIsTheStartOfTheBuiltInRoot)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, START_ADDRESS, 20s));

    auto const& loads = harness->loads();
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0].event, PageLoadEvent::Started);
    EXPECT_EQ(loads[0].url, START_ADDRESS);
    EXPECT_EQ(loads[1].event, PageLoadEvent::Finished);
    EXPECT_EQ(loads[1].url, START_ADDRESS);
}

TEST(StartPage, ShowsTheLogoAndTheProductNameOnTheWindowBackground)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(harness->settle_on_start_page(30s));
    ASSERT_TRUE(harness->wait_for_start_page_painted(30s));

    auto page = harness->call(R"js(
        const box = (e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
        const img = document.querySelector("img");
        const status = document.getElementById("status");
        const text = document.createRange();
        text.selectNodeContents(status);
        return { logo: box(img), text: box(text), status: status.textContent, natural: img.naturalWidth };
    )js");
    ASSERT_TRUE(page && page->is_object());
    EXPECT_EQ((*page)["status"], "Mirtelo");
    // The logo came through the built-in scheme, not the alt text.
    EXPECT_EQ((*page)["natural"], 512);
    auto const logo = box_from((*page)["logo"]);
    auto const text = box_from((*page)["text"]);
    EXPECT_EQ(logo.width, 56);
    EXPECT_EQ(logo.height, 56);

    auto const area = client_area_on_screen(harness->window());
    auto const shot = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
    ASSERT_FALSE(shot.empty());

    // The orange square, sampled where the white letter is not.
    for (auto [dx, dy] : { std::pair { 28, 6 }, { 28, 50 }, { 6, 28 }, { 50, 28 } })
        EXPECT_TRUE(is_orange(shot.at(logo.x + dx, logo.y + dy))) << "logo pixel " << dx << "," << dy;

    int light_in_text = 0;
    int stray = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            auto const pixel = shot.at(x, y);
            if (text.contains(x, y, 1)) {
                light_in_text += is_light(pixel);
                continue;
            }
            if (logo.contains(x, y, 1))
                continue;
            stray += pixel != WINDOW_BACKGROUND;
        }
    }
    // "Mirtelo" at 13 px leaves a few hundred lit pixels.
    EXPECT_GE(light_in_text, 100);
    EXPECT_EQ(stray, 0) << "pixels outside the logo and the text that are not #070B14";
    if (HasFailure())
        shot.save_png(test_name() + ".png");
}

int difference(Rgb a, Rgb b)
{
    return std::max({ std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue) });
}

// Anti-aliasing lives where the picture has an edge: the rounded corners,
// the letter, the square's border. A pixel is on one when some pixel within
// two of it differs from it clearly.
bool on_an_edge(Screenshot const& shot, int x, int y)
{
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            int const nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < shot.width() && ny < shot.height() && difference(shot.at(nx, ny), shot.at(x, y)) > 40)
                return true;
        }
    return false;
}

struct LogoOnScreen {
    int orange { 0 };
    int left { 0 }, top { 0 }, right { -1 }, bottom { -1 };
    int lit_elsewhere { 0 };
};

LogoOnScreen look_at(Screenshot const& shot)
{
    LogoOnScreen seen;
    seen.left = shot.width();
    seen.top = shot.height();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (is_orange(shot.at(x, y))) {
                ++seen.orange;
                seen.left = std::min(seen.left, x);
                seen.top = std::min(seen.top, y);
                seen.right = std::max(seen.right, x);
                seen.bottom = std::max(seen.bottom, y);
            }
    ElementBox const logo { seen.left, seen.top, seen.right - seen.left + 1, seen.bottom - seen.top + 1 };
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (!logo.contains(x, y, 2) && is_light(shot.at(x, y)))
                ++seen.lit_elsewhere;
    return seen;
}

TEST(StartPage, WindowShowsTheLogoBeforeThePagePaintsAndThePageCoversItWithTheSamePixels)
{
    // Mapped at the size it keeps: a window manager that maximizes the
    // window after its first frame resizes the page too, and the window's
    // redraw at the new size waits for the web process, which is another
    // matter than the hand-over looked at here.
    auto harness = WindowHarness::start_watching([](GtkWindow* window) { gtk_window_unmaximize(window); });
    harness->hold_on_built_in_content();

    // The window's own first look: the logo on the background, and not yet
    // the status line that only the page draws.
    ScreenRect area;
    Screenshot before;
    LogoOnScreen first;
    bool const shown = run_until([&] {
        if (!gtk_widget_get_mapped(GTK_WIDGET(harness->window())))
            return false;
        area = client_area_on_screen(harness->window());
        before = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
        first = look_at(before);
        // Centred in the client area as it is now: the window manager has
        // given the window its size (maximized) and it has drawn at it.
        return first.orange >= 1000 && std::abs((first.left + first.right + 1) / 2 - area.width / 2) <= 2;
    }, 30s);
    ASSERT_TRUE(shown) << "the logo never came on screen";
    EXPECT_EQ(first.lit_elsewhere, 0) << "the page had painted before the window showed the logo";

    // The page's own move to the login page held first: made during the
    // reload below, it would cancel the reload.
    ASSERT_TRUE(harness->settle_on_start_page(30s));
    ASSERT_TRUE(harness->wait_for_start_page_painted(30s));
    // The window keeps its logo over the page's own until the next load
    // starts; loading the start page again leaves only the page's pixels.
    auto const reload_from = harness->loads().size();
    webkit_web_view_load_uri(harness->view(), START_ADDRESS);
    ASSERT_TRUE(harness->settle_on_start_page(30s, reload_from));
    ASSERT_TRUE(harness->wait_for_start_page_painted(30s));
    auto rect = harness->call(R"js(
        const r = document.querySelector("img").getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
    )js");
    ASSERT_TRUE(rect && rect->is_array());
    auto const logo = box_from(*rect);
    auto const now = client_area_on_screen(harness->window());
    ASSERT_EQ(now.width, area.width) << "the window changed size in between";
    ASSERT_EQ(now.height, area.height);
    auto const after = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(look_at(after).lit_elsewhere, 0) << "the page's status line is not on screen";

    // The logo's square and a margin around it: the same pixels but where
    // the two renderers anti-alias an edge.
    int compared = 0;
    int on_edges = 0;
    int elsewhere = 0;
    int largest = 0;
    for (int y = logo.y - 4; y < logo.y + logo.height + 4; ++y)
        for (int x = logo.x - 4; x < logo.x + logo.width + 4; ++x) {
            ++compared;
            int const d = difference(before.at(x, y), after.at(x, y));
            largest = std::max(largest, d);
            if (d <= 8)
                continue;
            if (on_an_edge(after, x, y) || on_an_edge(before, x, y))
                ++on_edges;
            else
                ++elsewhere;
        }
    std::printf("client area %dx%d; ", area.width, area.height);
    std::printf("logo region: %d pixels, %d differ on edges, %d elsewhere, largest difference %d\n", compared, on_edges,
        elsewhere, largest);
    EXPECT_EQ(elsewhere, 0) << "pixels away from any edge differ";
    // Anti-aliasing touches a thin line along the edges and shifts it by a
    // fraction of a pixel; a logo a whole pixel off would differ there by
    // nearly the full contrast of orange on the background.
    EXPECT_LE(on_edges, compared / 10);
    EXPECT_LE(largest, 96);
    if (HasFailure()) {
        before.save_png(test_name() + "-before.png");
        after.save_png(test_name() + "-after.png");
    }
}

// After the start page, whatever part of the window the page has not
// painted shows the background colour, never the start page's logo: the
// window grows while a page without a background of its own is shown, and
// its web process ends.
TEST(StartPage, LaterPagesNeverShowTheLogoThrough)
{
    LoopbackServer server;
    server.answer("/plain", html_page("<title>plain</title><p style='color: #ccc'>a page with no background"));
    auto harness = WindowHarness::start();
    auto const url = server.url(ADMITTED_LOOPBACK, "/plain");
    ASSERT_TRUE(harness->settle_on_start_page(30s));
    auto const before = harness->loads().size();
    webkit_web_view_load_uri(harness->view(), url.c_str());
    bool const loaded = harness->wait_for_load(PageLoadEvent::Finished, url, 20s, before).has_value();
    for (std::size_t i = before; !loaded && i < harness->loads().size(); ++i)
        ADD_FAILURE() << "load: " << harness->loads()[i].url;
    ASSERT_TRUE(loaded);

    auto orange_on_screen = [&] {
        auto const area = client_area_on_screen(harness->window());
        auto const shot = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
        return look_at(shot).orange;
    };
    // Until the start page's picture has gone from the screen.
    ASSERT_TRUE(run_until([&] { return orange_on_screen() == 0; }, 20s));

    int largest = 0;
    auto watch = [&](milliseconds how_long) {
        run_until([&] {
            largest = std::max(largest, orange_on_screen());
            return false;
        }, how_long);
    };
    gtk_window_resize(harness->window(), 1600, 1000);
    watch(1500ms);
    EXPECT_EQ(largest, 0) << "the logo showed while the window grew";
    webkit_web_view_terminate_web_process(harness->view());
    watch(1500ms);
    EXPECT_EQ(largest, 0) << "the logo showed after the web process had ended";
}

TEST(StartPage, StartsLoadingTheLoginEntryUrlAbout350msAfterLoading)
{
    // The login page cannot be reached from here; its load starts all the
    // same, which is all this test looks for.
    auto harness = WindowHarness::start();
    auto finished = harness->wait_for_load(PageLoadEvent::Finished, START_ADDRESS, 20s);
    ASSERT_TRUE(finished);
    auto login = harness->wait_for_load(PageLoadEvent::Started, service_identity().login_entry_url, 10s, *finished);
    ASSERT_TRUE(login);

    auto const& loads = harness->loads();
    for (std::size_t i = *finished + 1; i < *login; ++i)
        ADD_FAILURE() << "unexpected notification before the login page: " << loads[i].url;
    // The page's timer starts while it loads, so the login load cannot start
    // sooner than 350 ms after the start page did; it waits for nothing else.
    auto const since_start = std::chrono::duration_cast<milliseconds>(loads[*login].at - loads[0].at);
    auto const since_finish = std::chrono::duration_cast<milliseconds>(loads[*login].at - loads[*finished].at);
    EXPECT_GE(since_start.count(), 350);
    EXPECT_LE(since_finish.count(), 2500);
}

struct SchemeCase {
    char const* path;
    bool logo; // otherwise the start page
};

TEST(StartPage, BuiltInSchemeAnswersEveryPathFromTheAssetTable)
{
    auto harness = WindowHarness::start();
    ASSERT_TRUE(harness->settle_on_start_page(30s));

    auto const logo_file = read_file(MIRTELO_UI_SOURCE_DIR "/logo.png");
    auto const page_file = read_file(MIRTELO_UI_INDEX);
    ASSERT_FALSE(logo_file.empty());
    ASSERT_FALSE(page_file.empty());

    // Fetched by the start page itself: the bytes that each path serves.
    SchemeCase const cases[] = {
        { "/", false },
        { "/index.html", false },
        { "/index", false },
        { "/logo.png", true },
        { "/logo.png/", true },
        { "/%6Cogo.png", true },
        { "/LOGO.PNG", false },
        { "/Logo.png", false },
        { "/no/such/page", false },
        { "/logo.png.html", false },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.path);
        auto answer = harness->call(std::string(R"js(
            const response = await fetch(")js") + test_case.path + R"js(");
            const bytes = new Uint8Array(await response.arrayBuffer());
            let text = "";
            for (const byte of bytes) text += String.fromCharCode(byte);
            return { status: response.status, type: response.headers.get("Content-Type"), base64: btoa(text) };
        )js");
        ASSERT_TRUE(answer && answer->is_object());
        EXPECT_EQ((*answer)["status"], 200);
        EXPECT_EQ((*answer)["type"], test_case.logo ? "image/png" : "text/html; charset=utf-8");
        gsize size = 0;
        guchar* decoded = g_base64_decode((*answer)["base64"].get<std::string>().c_str(), &size);
        std::vector<std::uint8_t> const body(decoded, decoded + size);
        g_free(decoded);
        EXPECT_TRUE(body == (test_case.logo ? logo_file : page_file))
            << "the body is not the " << (test_case.logo ? "logo" : "start page") << " (" << size << " bytes)";
    }

    // Loaded as documents, the assets reach the web view as what they are:
    // the type comes from the scheme handler, not from sniffing a file name.
    struct DocumentCase {
        char const* url;
        char const* content_type;
    };
    for (auto [url, content_type] : { DocumentCase { "app://localhost/logo.png", "image/png" },
             DocumentCase { "app://localhost/no/such/page", "text/html" },
             DocumentCase { "app://localhost/index.html", "text/html" } }) {
        SCOPED_TRACE(url);
        auto const before = harness->loads().size();
        webkit_web_view_load_uri(harness->view(), url);
        ASSERT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, url, 20s, before));
        // A built-in page starts the start page's timer again.
        if (std::string_view(content_type) == "text/html") {
            ASSERT_TRUE(harness->settle_on_start_page(20s, before));
        }
        auto document = harness->call(R"js(
            const status = document.getElementById("status");
            return { type: document.contentType, charset: document.characterSet, status: status && status.textContent };
        )js");
        ASSERT_TRUE(document && document->is_object());
        EXPECT_EQ((*document)["type"], content_type);
        if (std::string_view(content_type) == "text/html") {
            // Read as UTF-8: the offline message has non-ASCII letters.
            EXPECT_EQ((*document)["charset"], "UTF-8");
            EXPECT_EQ((*document)["status"], "Mirtelo");
        }
    }
}

// A port on the loopback interface that nothing listens on: a load there
// fails at once with "connection refused".
int closed_loopback_port()
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Answers every request on 127.0.0.1:port with one small page, on GTK's
// loop: the page comes back once the user retries.
class ComeBackServer {
public:
    explicit ComeBackServer(int port)
        : m_service(g_socket_service_new())
    {
        GError* error = nullptr;
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
        m_listening = g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), address, G_SOCKET_TYPE_STREAM,
            G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(address);
        g_object_unref(loopback);
        g_signal_connect(m_service, "incoming", G_CALLBACK(on_incoming), this);
    }
    ~ComeBackServer()
    {
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_object_unref(m_service);
    }

    bool listening() const { return m_listening; }
    int requests() const { return m_requests; }

private:
    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data)
    {
        static_cast<ComeBackServer*>(data)->m_requests++;
        char request[4096];
        g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection)), request, sizeof request, nullptr, nullptr);
        constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                            "Content-Length: 34\r\nConnection: close\r\n\r\n"
                                            "<title>back</title><p>back online";
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), ANSWER.data(), ANSWER.size(),
            nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }

    GSocketService* m_service;
    bool m_listening { false };
    int m_requests { 0 };
};

TEST(LoadFailure, ShowsAReadablePageUnderTheFailedUrlThatRetriesNoSoonerThanItsSchedule)
{
    auto harness = WindowHarness::start();
    int const port = closed_loopback_port();
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/login?desktop=1";
    // In place of the start page, before its script could run.
    webkit_web_view_load_uri(harness->view(), url.c_str());

    ASSERT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, url, 20s));
    auto const shown_at = Clock::now();
    ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(harness->view()); }, 10s));

    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), url.c_str());
    auto page = harness->call(R"js(
        const h1 = document.querySelector("h1");
        return {
            href: location.href,
            heading: h1 ? h1.textContent : null,
            color: h1 ? getComputedStyle(h1).color : null,
            background: getComputedStyle(document.body).backgroundColor,
        };
    )js");
    ASSERT_TRUE(page && page->is_object());
    // The page's own address is the failed one too, so a retry reloads it.
    EXPECT_EQ((*page)["href"], url);
    EXPECT_EQ((*page)["heading"], "Não foi possível abrir a página.");
    EXPECT_EQ((*page)["color"], "rgb(248, 250, 252)");
    EXPECT_EQ((*page)["background"], "rgb(7, 11, 20)");

    // Readable on the screen: light text on the dark background, where the
    // engine's own page would draw dark text.
    auto const area = client_area_on_screen(harness->window());
    Screenshot shot;
    bool const readable = run_until([&] {
        shot = Screenshot::of_screen_area(area.x, area.y, area.width, area.height);
        int bright = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                auto const pixel = shot.at(x, y);
                bright += pixel.red >= 200 && pixel.green >= 200 && pixel.blue >= 200;
            }
        return bright >= 200;
    }, 30s);
    EXPECT_TRUE(readable) << "no light text on the screen";
    if (!shot.empty()) {
        EXPECT_EQ(shot.at(0, 0), WINDOW_BACKGROUND);
    }
    if (HasFailure())
        shot.save_png(test_name() + ".png");

    // No reload loop: the page tries again by itself only on its schedule,
    // so nothing else starts before the shortest first wait is over.
    auto const settled = harness->loads().size();
    auto const quiet_until = shown_at + retry_step(1).shortest - 500ms;
    if (Clock::now() < quiet_until)
        run_for(std::chrono::duration_cast<milliseconds>(quiet_until - Clock::now()));
    for (std::size_t i = settled; i < harness->loads().size(); ++i)
        ADD_FAILURE() << "load after the error page: " << harness->loads()[i].url;
    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), url.c_str());

    // The service is back and the user presses the page's button: the
    // failed address itself is loaded again.
    ComeBackServer server(port);
    ASSERT_TRUE(server.listening());
    auto const retried_from = harness->loads().size();
    ASSERT_TRUE(harness->call(R"js(document.getElementById("retry").click(); return null;)js"));
    ASSERT_TRUE(harness->wait_for_load(PageLoadEvent::Finished, url, 20s, retried_from));
    auto title = harness->call("return document.title;");
    EXPECT_EQ(title, nlohmann::json("back"));
    EXPECT_EQ(server.requests(), 1);
}

}
}
