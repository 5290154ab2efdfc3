// How the main frame moves: its loads under the guard, what the user opens
// (a click, the menu's "Open Link", a drop) decided by the user navigation
// policy before anything loads, new windows, and the page that really
// committed, which page calls are judged by.

#include "gtk_web_view.hpp"

#include "glib_support.hpp"
#include "sent_away.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

namespace mirtelo::shell::gtk {

namespace {

// The secondary mouse button, as X and the engine number it.
constexpr guint SECONDARY_BUTTON = 3;

// An address as the engine writes it once parsed ("HTTP://Example.ORG"
// becomes "http://example.org/"), so that it compares with the request of
// the navigation the engine makes of it.
std::string as_the_engine_writes(char const* address)
{
    GObjectPtr<WebKitURIRequest> request(webkit_uri_request_new(address));
    auto const* uri = webkit_uri_request_get_uri(request.get());
    return uri ? uri : "";
}

}

void GtkWebView::report(PageLoadEvent event, std::string url)
{
    if (m_hook && *m_hook)
        (*m_hook)(*this, PageLoadPayload { std::move(url), event });
}

std::optional<std::string> GtkWebView::refusal(std::string_view url) const
{
    if (!m_navigation_filter || !*m_navigation_filter)
        return std::nullopt;
    return (*m_navigation_filter)(url);
}

std::optional<UserAction> GtkWebView::user_action_of(WebKitNavigationAction* action, std::string_view url, Opening opening) const
{
    auto const type = webkit_navigation_action_get_navigation_type(action);
    if (webkit_navigation_action_is_user_gesture(action)) {
        if (type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_OTHER)
            return UserAction::FollowLink;
        return std::nullopt;
    }
    // The context menu's "Open Link" reaches the engine as a link click
    // that carries no user gesture, only the secondary button of the menu
    // (also when the menu came up from the keyboard). A page cannot make
    // one: a click it dispatches with that button follows no link.
    if (type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && webkit_navigation_action_get_mouse_button(action) == SECONDARY_BUTTON)
        return UserAction::FollowLink;
    // On a link that opens a window of its own (target=_blank), it asks
    // for a new window with neither gesture nor button. A page cannot ask
    // for a window without a gesture here (the engine refuses it first), so
    // such a request for the link the menu came up on is the menu's.
    if (opening == Opening::NewWindow && !m_menu_link.empty() && url == m_menu_link)
        return UserAction::FollowLink;
    // A drop comes as a navigation of no kind and without a gesture, as
    // a page's own script would make one; the dropped address tells it.
    if (type == WEBKIT_NAVIGATION_TYPE_OTHER && was_dropped(url))
        return UserAction::Drop;
    return std::nullopt;
}

bool GtkWebView::answered_outside_the_window(WebKitNavigationAction* action, Opening opening)
{
    auto* request = webkit_navigation_action_get_request(action);
    auto const* uri = webkit_uri_request_get_uri(request);
    if (!uri)
        return false;
    auto const user_action = user_action_of(action, uri, opening);
    if (!user_action)
        return false;
    // Only what the user opened; a form would lose what it posts, so it
    // stays with the guard.
    auto const* method = webkit_uri_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "GET") != 0)
        return false;
    auto const answer = answer_of(m_user_navigation, *user_action, uri);
    if (answer != UserNavigation::OpenInBrowser)
        return answer == UserNavigation::Stay;
    // The desktop's own handler for the scheme (a portal where there is
    // one): the address is handed over as data, never put into a command.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri, GDK_CURRENT_TIME, &error))
        g_clear_error(&error);
    return true;
}

void GtkWebView::follow_drag(GdkDragContext* context)
{
    if (m_drag.get() == context)
        return;
    m_drag.reset(GDK_DRAG_CONTEXT(g_object_ref(context)));
    m_drag_addresses.clear();
    m_dropped = false;
}

bool GtkWebView::was_dropped(std::string_view url) const
{
    return m_dropped && std::find(m_drag_addresses.begin(), m_drag_addresses.end(), url) != m_drag_addresses.end();
}

void GtkWebView::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
    guint, gpointer self) noexcept
{
    // The engine asks for the data while the drag moves over the view, and
    // may ask again after the drop; every address it could go to is kept.
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& view = *static_cast<GtkWebView*>(self);
        view.follow_drag(context);
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** uri = uris; *uri; ++uri)
                view.m_drag_addresses.push_back(as_the_engine_writes(*uri));
            g_strfreev(uris);
        }
        // A link as some browsers drag it: the address, then its title.
        GCharPtr name(gdk_atom_name(gtk_selection_data_get_target(data)));
        auto const length = gtk_selection_data_get_length(data);
        if (name && std::string_view(name.get()) == "_NETSCAPE_URL" && length > 0) {
            std::string link(reinterpret_cast<char const*>(gtk_selection_data_get_data(data)), static_cast<std::size_t>(length));
            link = link.substr(0, link.find_first_of("\r\n"));
            view.m_drag_addresses.push_back(as_the_engine_writes(link.c_str()));
        }
    });
}

gboolean GtkWebView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer self) noexcept
{
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto const* link = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
        static_cast<GtkWebView*>(self)->m_menu_link = link ? as_the_engine_writes(link) : "";
    });
    return FALSE;
}

gboolean GtkWebView::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) noexcept
{
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& view = *static_cast<GtkWebView*>(self);
        view.follow_drag(context);
        view.m_dropped = true;
    });
    return FALSE;
}

void GtkWebView::open_instead_of_new_window(std::string_view url)
{
    // A view of its own would be a window that nothing guards. A page the
    // filter lets in opens in this view instead; any other request is
    // dropped and the page that made it stays.
    if (url.empty() || refusal(url))
        return;
    std::string const target(url);
    webkit_web_view_load_uri(m_view, target.c_str());
}

void GtkWebView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept
{
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        switch (event) {
        case WEBKIT_LOAD_STARTED: {
            // A native load names its target at once; a navigation that a
            // page starts is known from the policy decision that let it go.
            auto url = self.m_pending_url.empty() ? view_uri(view) : std::move(self.m_pending_url);
            self.m_pending_url.clear();
            if (std::exchange(self.m_error_page_pending, false))
                self.stop_watching_load();
            else
                self.watch_load(url);
            self.m_set_out_from = url;
            self.report(PageLoadEvent::Started, std::move(url));
            break;
        }
        case WEBKIT_LOAD_COMMITTED:
            self.stop_watching_load();
            self.m_committed_url = view_uri(view);
            // What was dropped on the last page, or the link its menu was
            // opened on, no longer tells anything about a navigation of
            // this one.
            self.m_dropped = false;
            self.m_menu_link.clear();
            break;
        case WEBKIT_LOAD_FINISHED:
            self.stop_watching_load();
            self.report(PageLoadEvent::Finished, view_uri(view));
            self.check_error_response();
            break;
        case WEBKIT_LOAD_REDIRECTED:
            // A redirect is an answer, but the load waits again, now for
            // the server it was sent to.
            if (self.m_load_watch.waiting())
                self.watch_load(view_uri(view));
            break;
        }
    });
}

gboolean GtkWebView::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    gboolean handled = FALSE;
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Subframes ask here too, and nothing in the decision tells them
            // from the main frame; so the filter waits for the response.
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (self.answered_outside_the_window(action, Opening::InPlace)) {
                // The window stays exactly where it was.
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                break;
            }
            auto* request = webkit_navigation_action_get_request(action);
            if (auto const* uri = webkit_uri_request_get_uri(request))
                self.m_pending_url = uri;
            auto const* method = webkit_uri_request_get_http_method(request);
            self.m_pending_repeatable = !method || g_ascii_strcasecmp(method, "GET") == 0;
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            if (!self.answered_outside_the_window(action, Opening::NewWindow))
                self.open_instead_of_new_window(uri ? uri : "");
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // The main frame's response, after every server redirect and
            // before the page commits: nothing of it has run or shown yet.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
                break;
            auto* response = webkit_response_policy_decision_get_response(response_decision);
            self.stop_watching_load();
            auto const* uri = webkit_uri_response_get_uri(response);
            if (auto replacement = self.refusal(uri ? uri : "")) {
                // The refused load ends as interrupted by policy, which
                // on_load_failed lets pass without an error page.
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                if (answer_refused_load(self.m_set_out_from, *replacement) == RefusedLoad::ShowErrorPage)
                    self.show_error_page(ErrorPageKind::HttpError, SENT_AWAY_DETAIL, *replacement);
                else
                    webkit_web_view_load_uri(view, replacement->c_str());
                break;
            }
            // A page the window shows answered: the next failure starts the
            // back-off anew. One it refuses did not, or a service that sends
            // every client away would be asked at the first step's pace.
            if (webkit_uri_response_get_status_code(response) < 400)
                self.m_failures.loaded();
            break;
        }
        }
    });
    return handled;
}

GtkWidget* GtkWebView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
{
    // window.open() comes here without a new-window decision first.
    guarded(VIEW_CALLBACK_NAME, [&] {
        auto& self = *static_cast<GtkWebView*>(data);
        if (self.answered_outside_the_window(action, Opening::NewWindow))
            return;
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self.open_instead_of_new_window(uri ? uri : "");
    });
    return nullptr;
}

}
