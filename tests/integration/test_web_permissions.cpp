// The web platform's permissions in the real window: the real engine asks
// for them, pages of the service (shown under the service's own https
// address) and of another origin (loopback) ask for each kind, and the
// user answers the window's question. Notifications reach a stand-in for
// the desktop's notification service on a private session bus, which
// records what it is sent and clicks like a user.

#include "loopback_server.hpp"
#include "private_desktop.hpp"
#include "window_harness.hpp"

#include "build_settings.hpp"
#include "lib.hpp"
#include "shell/gtk/glib_support.hpp"
#include "shell/gtk/permissions_gtk.hpp"
#include "web_permissions.hpp"

#include <gtest/gtest.h>


namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests load one and the same page under one of two origins and compare what it wrote into
// `results` with what the window showed. `start` has to come first, then `show_service_page` or
// `show_other_page`, then `ask`, which clicks a button in the page and leaves "waiting" or a final
// word in `results[id]`. `settled_result` polls until that word is final. In between, `question`
// and `press_button` work on the GTK dialog inside this process, while `notification_calls` and
// `wait_for_call` read over D-Bus what the desktop was told.
std::string const SERVICE_PAGE = "https://" + std::string(build::SERVICE_HOST) + "/reuniao";

// Every kind that a page can ask for, each behind a button (some need the
// user's gesture) and as a script; each result lands in `results[id]`.
constexpr char const* PAGE = R"html(<!doctype html><meta charset="utf-8"><title>pedidos</title>
<style>button { display: block; width: 300px; height: 40px; }</style>
<p id="top">Pedidos</p>
<button id="notifications">n</button><button id="camera">c</button><button id="microphone">m</button>
<button id="screen">s</button><button id="location">l</button><button id="clipboard">p</button>
<button id="pointer">k</button><button id="devices">d</button>
<script>
window.results = {};
const media = c => navigator.mediaDevices.getUserMedia(c).then(s => { s.getTracks().forEach(t => t.stop()); return "granted"; });
const asks = {
  notifications: () => Notification.requestPermission(),
  camera: () => media({ video: true }),
  microphone: () => media({ audio: true }),
  screen: () => navigator.mediaDevices.getDisplayMedia({ video: true }).then(s => { s.getTracks().forEach(t => t.stop()); return "granted"; }),
  location: () => new Promise(r => navigator.geolocation.getCurrentPosition(() => r("granted"),
      e => r(e.code === e.PERMISSION_DENIED ? "denied" : "granted"))),
  clipboard: () => navigator.clipboard.readText().then(() => "granted"),
  pointer: () => new Promise(r => {
      document.addEventListener("pointerlockchange", () => r(document.pointerLockElement ? "granted" : "denied"), { once: true });
      document.addEventListener("pointerlockerror", () => r("denied"), { once: true });
      document.body.requestPointerLock(); }),
  devices: () => navigator.mediaDevices.enumerateDevices().then(ds => ds.some(d => d.label) ? "granted" : "denied"),
};
window.ask = id => { results[id] = "waiting";
  let asked;
  try { asked = Promise.resolve(asks[id]()); } catch (e) { asked = Promise.reject(e); }
  asked.then(r => { results[id] = String(r); }, e => { results[id] = e.name === "NotAllowedError" ? "denied" : e.name; }); };
// Asked in the click's own handler, where the engine sees the user's gesture.
for (const id in asks) document.getElementById(id).onclick = () => ask(id);
</script>)html";

enum class Desktop { NotificationService, NoNotificationService };

// Owns the desktop, the server and the window of one test. The helpers that use ASSERT macros
// return void because those macros need it, so results are read through separate methods such as
// `result` and `settled_result`.
class PermissionsWindow : public testing::Test {
protected:
    // Builds the desktop before the window, so the window finds its session bus from its first
    // moment. With `NoNotificationService` the bus is still there, but nothing is started on it
    // under the notification name.
    void start(Desktop desktop)
    {
        m_desktop = std::make_unique<PrivateDesktop>();
        ASSERT_TRUE(m_desktop->connection());
        if (desktop == Desktop::NotificationService) {
            ASSERT_TRUE(m_desktop->start({ MIRTELO_NOTIFICATION_SERVICE }, "org.freedesktop.Notifications"))
                << "the stand-in notification service never took its name";
        }
        // The path that `show_other_page` and the page-change test load from the loopback origin.
        m_server.answer("/pedidos", html_page(PAGE));

        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        ASSERT_TRUE(m_harness->settle_on_start_page(20s));
        // The engine's stand-in camera, microphone and screen: this machine
        // has none of its own, and without one nothing is ever asked.
        g_object_set(webkit_web_view_get_settings(m_harness->view()), "enable-mock-capture-devices", TRUE, nullptr);
    }

    void TearDown() override
    {
        // The window goes before the desktop, the reverse of `start`, so it is never left running
        // after its desktop is gone.
        m_harness.reset();
        m_desktop.reset();
    }

    // The page under the service's own address, as the engine knows it.
    void show_service_page(std::string const& url = SERVICE_PAGE)
    {
        // Loads recorded so far are skipped by the wait below, so an earlier load of the same
        // address cannot pass for this one.
        auto const from = m_harness->loads().size();
        // WebKit takes the HTML from memory and uses the address only as the page's own and as its
        // base, so the page gets the service's origin while its HTML is not fetched from there.
        webkit_web_view_load_alternate_html(m_harness->view(), PAGE, url.c_str(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s, from));
    }

    // The same page from another origin that the window lets stay.
    void show_other_page()
    {
        auto const url = m_server.url(ADMITTED_LOOPBACK, "/pedidos");
        auto const from = m_harness->loads().size();
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s, from));
    }

    // Asks as the user's click on the kind's button, and returns the page's
    // result once there is one: nothing while a question is open.
    void ask(std::string const& id)
    {
        // Wipes the last result, so a second request for the same kind cannot be taken for
        // answered by the first. `return true` gives the call a value to check.
        ASSERT_TRUE(m_harness->call("results[\"" + id + "\"] = undefined; return true;"));
        ASSERT_TRUE(m_harness->click_element(id)) << "could not click " << id;
        // "waiting" is already enough here: it shows that the click handler ran, not that anybody
        // decided. Use `settled_result` for the outcome.
        ASSERT_TRUE(run_until([&] { return result(id) != ""; }, 10s)) << id << " was never asked";
    }
    std::string result(std::string const& id)
    {
        // A kind not yet asked for is undefined in the page and becomes an empty string, and so
        // does a call that brings back no string.
        auto value = m_harness->call("return results[\"" + id + "\"] ?? \"\";", 5s);
        return value && value->is_string() ? value->get<std::string>() : "";
    }
    // Gives up after 15 seconds and then returns "waiting", which makes the caller's comparison
    // fail with a readable value. An empty result also ends the wait, so `ask` has to come first.
    std::string settled_result(std::string const& id)
    {
        std::string value;
        run_until([&] { value = result(id); return value != "waiting"; }, 15s);
        return value;
    }

    // Null while no question is open. `question_text` and `press_button` need an open one, so wait
    // for it before calling them.
    GtkWidget* question() const { return m_harness->app().permissions()->question(); }
    std::string question_text() const
    {
        gchar* text = nullptr;
        // `g_object_get` hands over a copy of the text, which `held` takes charge of; the returned
        // string is built before `held` goes out of scope.
        g_object_get(question(), "text", &text, nullptr);
        shell::gtk::GCharPtr held(text);
        return text ? text : "";
    }
    // Presses the question's button with this label, as the user would.
    void press_button(std::string_view label)
    {
        for (auto response : { GTK_RESPONSE_ACCEPT, GTK_RESPONSE_REJECT }) {
            auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(question()), response);
            if (button && label == gtk_button_get_label(GTK_BUTTON(button))) {
                // Returns straight after the click, because the response may take the dialog and
                // its buttons with it.
                gtk_button_clicked(GTK_BUTTON(button));
                return;
            }
        }
        FAIL() << "no button " << label;
    }

    // Asks the recorder for its whole list, which comes as one string of JSON. A failed call gives
    // an empty array, so `wait_for_call` simply tries again.
    json notification_calls()
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_desktop->connection(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "com.mirtelo.test.NotificationRecorder", "Calls", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        g_clear_error(&error);
        if (!reply)
            return json::array();
        char const* text = nullptr;
        // `&s` borrows the text from `reply`, so it must be parsed before the unref below.
        g_variant_get(reply, "(&s)", &text);
        auto calls = json::parse(text);
        g_variant_unref(reply);
        return calls;
    }
    // `index` counts from 0 among the calls of this method only: in Notify, CloseNotification,
    // Notify, index 1 of Notify is the third entry. Returns nothing if the call has not come
    // within 15 seconds.
    std::optional<json> wait_for_call(std::string const& method, std::size_t index = 0)
    {
        std::optional<json> found;
        run_until([&] {
            std::size_t seen = 0;
            for (auto const& call : notification_calls()) {
                if (call["method"] == method && seen++ == index)
                    found = call;
            }
            return found.has_value();
        }, 15s);
        return found;
    }
    void click_notification(std::uint32_t id)
    {
        ASSERT_TRUE(m_desktop->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "com.mirtelo.test.NotificationRecorder", "Click", g_variant_new("(u)", id)));
    }

    std::unique_ptr<PrivateDesktop> m_desktop;
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
};

TEST_F(PermissionsWindow, ServiceNotificationsAreGrantedAndShownAsMirtelos)
{
    start(Desktop::NotificationService);
    show_service_page();
    ask("notifications");
    EXPECT_EQ(settled_result("notifications"), "granted");
    EXPECT_EQ(question(), nullptr) << "notifications are never asked about";

    // The counter and the notification are kept on `window`, where the later scripts can still
    // reach them.
    ASSERT_TRUE(m_harness->call(R"js(
        window.clicked = 0;
        window.shown = new Notification("Reunião às 15h", { body: "Começa em 5 minutos" });
        shown.onclick = () => { clicked++; };
        return true;)js"));
    auto notify = wait_for_call("Notify");
    ASSERT_TRUE(notify) << "nothing reached the notification service";
    EXPECT_EQ((*notify)["app_name"], "Mirtelo");
    EXPECT_EQ((*notify)["desktop_entry"], std::string(MIRTELO_APP_IDENTIFIER));
    EXPECT_EQ((*notify)["summary"], "Reunião às 15h");
    EXPECT_EQ((*notify)["body"], "Começa em 5 minutos");

    // Clicked while the window is minimized: the page hears it, and the
    // window comes back and takes the focus.
    gtk_window_iconify(m_harness->window());
    // Without this wait the check for the window's return could pass before it had ever gone down.
    ASSERT_TRUE(run_until([&] {
        auto* gdk = gtk_widget_get_window(GTK_WIDGET(m_harness->window()));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    }, 10s)) << "the window never went down";
    click_notification((*notify)["id"].get<std::uint32_t>());
    // Exactly one click is expected; a page that heard it twice would count 2 and fail.
    EXPECT_TRUE(run_until([&] { auto n = m_harness->call("return clicked;", 2s); return n && *n == 1; }, 10s))
        << "the click never reached the page";
    EXPECT_TRUE(run_until([&] {
        auto* gdk = gtk_widget_get_window(GTK_WIDGET(m_harness->window()));
        return gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) && gtk_window_is_active(m_harness->window());
    }, 10s)) << "the window did not come forward";

    // A notification the page closes is withdrawn from the desktop.
    ASSERT_TRUE(m_harness->call(R"js(
        window.later = new Notification("Lembrete", { body: "Amanhã" });
        return true;)js"));
    // Index 1, because the first notification is still in the record.
    auto second = wait_for_call("Notify", 1);
    ASSERT_TRUE(second) << "the second notification never reached the service";
    ASSERT_TRUE(m_harness->call("later.close(); return true;"));
    // Takes the first withdrawal of the whole test, so the comparison of ids also fails if the
    // clicked notification was withdrawn before this one.
    auto closed = wait_for_call("CloseNotification");
    ASSERT_TRUE(closed) << "the closed notification stayed on the desktop";
    EXPECT_EQ((*closed)["id"], (*second)["id"]);
}

TEST_F(PermissionsWindow, WithoutANotificationServiceThePageIsToldDenied)
{
    start(Desktop::NoNotificationService);
    show_service_page();
    ask("notifications");
    EXPECT_EQ(settled_result("notifications"), "denied");
    EXPECT_EQ(question(), nullptr);
}

TEST_F(PermissionsWindow, AnotherOriginIsRefusedEveryKindWithoutAQuestion)
{
    start(Desktop::NotificationService);
    show_other_page();
    // What "denied" stands on differs by kind: a NotAllowedError for the camera, a lock error
    // event for the pointer, and for devices a list in which no entry carries a label.
    for (auto const* id : { "notifications", "camera", "microphone", "screen", "location", "clipboard", "pointer", "devices" }) {
        ask(id);
        EXPECT_EQ(settled_result(id), "denied") << id;
        EXPECT_EQ(question(), nullptr) << id << " was asked about";
    }
    EXPECT_TRUE(notification_calls().empty());
}

TEST_F(PermissionsWindow, KindsNobodyIsAskedAboutAreRefusedToTheServiceToo)
{
    start(Desktop::NotificationService);
    show_service_page();
    for (auto const* id : { "clipboard", "pointer", "devices" }) {
        ask(id);
        EXPECT_EQ(settled_result(id), "denied") << id;
        EXPECT_EQ(question(), nullptr) << id << " was asked about";
    }
}

// `id` is at once the button's id in the page and the key in `results`; `question` is compared
// with the dialog's text to the letter.
struct AskedKind {
    char const* id;
    char const* question;
};

// The tests pick rows by index, so a new row adds one test for each reply without further changes.
// For the location, the page reports "granted" on any error other than a refusal, so no real
// position is needed.
constexpr AskedKind ASKED_KINDS[] = {
    { "camera", "O Mirtelo quer usar sua câmera." },
    { "microphone", "O Mirtelo quer usar seu microfone." },
    { "screen", "O Mirtelo quer compartilhar sua tela." },
    { "location", "O Mirtelo quer saber sua localização." },
};

enum class Reply { Allow, Refuse, Close };

struct ReplyCase {
    Reply reply;
    char const* result;
};

// Keep this order in step with `REPLY_NAMES` in `case_name`, which is read with the same index.
constexpr ReplyCase REPLIES[] = {
    { Reply::Allow, "granted" },
    { Reply::Refuse, "denied" },
    { Reply::Close, "denied" },
};

// The parameter is a pair of indices, first into `ASKED_KINDS`, then into `REPLIES`: (2, 1) is the
// screen, refused.
class QuestionsWindow : public PermissionsWindow, public testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> { };

// Each kind is asked once a run; the answer holds for the next request of
// the same kind, which nobody is asked about again.
TEST_P(QuestionsWindow, EachKindIsAskedOnceAndTheAnswerHolds)
{
    auto const& kind = ASKED_KINDS[std::get<0>(GetParam())];
    auto const& reply = REPLIES[std::get<1>(GetParam())];
    start(Desktop::NotificationService);
    show_service_page();
    ask(kind.id);
    // `ask` returns as soon as the page is waiting, which can be before the dialog is up.
    ASSERT_TRUE(run_until([&] { return question() != nullptr; }, 10s)) << kind.id << " was not asked about";
    EXPECT_EQ(question_text(), kind.question);
    EXPECT_EQ(result(kind.id), "waiting") << "the page did not wait for the answer";
    // "Não permitir" is what Return gives.
    auto* fallback = gtk_dialog_get_widget_for_response(GTK_DIALOG(question()), GTK_RESPONSE_REJECT);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(fallback))), "Não permitir");
    EXPECT_TRUE(gtk_widget_has_default(fallback));
    switch (reply.reply) {
    case Reply::Allow:
        press_button("Permitir");
        break;
    case Reply::Refuse:
        press_button("Não permitir");
        break;
    // No button is pressed here, yet the page must get the same "denied" as from a refusal.
    case Reply::Close:
        // As the window manager's close button does.
        gtk_window_close(GTK_WINDOW(question()));
        break;
    }
    EXPECT_EQ(settled_result(kind.id), reply.result);
    EXPECT_EQ(question(), nullptr);

    // Nobody answers this time. If a question did come up again, the result would stay "waiting"
    // until `settled_result` gave up, and the comparison would fail.
    ask(kind.id);
    EXPECT_EQ(settled_result(kind.id), reply.result) << "asked a second time";
    EXPECT_EQ(question(), nullptr) << "asked about twice";
}

// GoogleTest wants unique names made of letters, digits and underscores. The pair (0, 2) gives
// "cameraClosed".
std::string case_name(testing::TestParamInfo<QuestionsWindow::ParamType> const& info)
{
    constexpr char const* REPLY_NAMES[] = { "Allowed", "Refused", "Closed" };
    return std::string(ASKED_KINDS[std::get<0>(info.param)].id) + REPLY_NAMES[std::get<1>(info.param)];
}

// Four kinds by three replies make twelve tests, each with a fresh window, so no answer carries
// over from one to another.
INSTANTIATE_TEST_SUITE_P(KindsAndReplies, QuestionsWindow,
    testing::Combine(testing::Range<std::size_t>(0, std::size(ASKED_KINDS)), testing::Range<std::size_t>(0, std::size(REPLIES))),
    case_name);

TEST_F(PermissionsWindow, APageThatMovesOnTakesItsQuestionAlong)
{
    start(Desktop::NotificationService);
    show_service_page();
    ask("camera");
    ASSERT_TRUE(run_until([&] { return question() != nullptr; }, 10s));
    auto* asked = question();
    // GObject sets `asked` to null when the dialog is disposed of. The wait below can then tell a
    // dialog that is really gone from one that `question` merely no longer returns.
    g_object_add_weak_pointer(G_OBJECT(asked), reinterpret_cast<gpointer*>(&asked));
    auto const next = m_server.url(ADMITTED_LOOPBACK, "/pedidos");
    // The timer lets this script return its value before the page it runs in is replaced.
    ASSERT_TRUE(m_harness->call("setTimeout(() => location.replace(\"" + next + "\"), 0); return true;"));
    EXPECT_TRUE(run_until([&] { return question() == nullptr && asked == nullptr; }, 15s)) << "the question outlived its page";
    // `asked` is a local variable, so a dialog that is still alive must forget its address before
    // the test returns.
    if (asked)
        g_object_remove_weak_pointer(G_OBJECT(asked), reinterpret_cast<gpointer*>(&asked));

    // Nothing was answered, so the next page is asked again.
    show_service_page(SERVICE_PAGE + "?de-novo");
    ask("camera");
    // The counterpart of the test above, where a closed dialog does count as an answer and the
    // kind is not asked about again.
    EXPECT_TRUE(run_until([&] { return question() != nullptr; }, 10s)) << "a withdrawn question counted as an answer";
}

}
}
