#include "start_page_hold_gtk.hpp"

#include "color_scheme_gtk.hpp"
#include "first_frame.hpp"
#include "glib_support.hpp"
#include "gtk_web_view.hpp"
#include "web_permissions.hpp"

#include <string_view>
#include <utility>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the start page's wait for the desktop's preference";

// The start page itself waits 350 ms before it leaves, and the read began
// before the window's first frame: a portal that answers at all has
// answered by then. This bounds the wait for one that does not.
constexpr guint HOLD_BOUND_MS = 1000;

bool is_built_in(std::string_view url)
{
    std::string_view const origin = BUILT_IN_ORIGIN;
    return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

}

StartPageHold::StartPageHold(GtkWebView& view, ColorSchemeFollower& follower)
    : m_view(view)
    , m_follower(follower)
{
    g_signal_connect(m_view.widget(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    m_follower.when_settled([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.lock())
            release();
    });
}

StartPageHold::~StartPageHold()
{
    g_signal_handlers_disconnect_by_data(m_view.widget(), this);
    if (m_bound)
        g_source_remove(m_bound);
    // The window is going: the held page is never shown.
    if (m_held) {
        webkit_policy_decision_ignore(m_held);
        g_object_unref(m_held);
    }
}

gboolean StartPageHold::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
    gpointer data) noexcept
{
    gboolean held = FALSE;
    guarded(CALLBACK_NAME, [&] {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        held = static_cast<StartPageHold*>(data)->hold(decision, action);
    });
    return held;
}

bool StartPageHold::hold(WebKitPolicyDecision* decision, WebKitNavigationAction* action)
{
    if (m_follower.settled())
        return false;
    auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_service_page(uri) || !is_built_in(m_view.committed_url()))
        return false;
    // A newer move replaces the one waiting, as the engine would have.
    if (m_held) {
        webkit_policy_decision_ignore(m_held);
        g_object_unref(m_held);
    }
    m_held = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    if (!m_bound)
        m_bound = g_timeout_add(HOLD_BOUND_MS, on_bound, this);
    return true;
}

gboolean StartPageHold::on_bound(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<StartPageHold*>(data);
        self.m_bound = 0;
        self.release();
    });
    return G_SOURCE_REMOVE;
}

void StartPageHold::release()
{
    if (m_bound) {
        g_source_remove(m_bound);
        m_bound = 0;
    }
    if (!m_held)
        return;
    auto* decision = std::exchange(m_held, nullptr);
    webkit_policy_decision_use(decision);
    g_object_unref(decision);
}

}
