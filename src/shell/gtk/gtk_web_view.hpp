#pragma once

// One WebKitWebView and the notifications the client cares about: page-load
// reports for the page-load hook, the navigation filter's say over what the
// main frame shows and over new windows, and the page that really committed,
// which page calls are judged by. Lives on the GTK main thread; owned by
// GtkApp, which outlives the widget's signals.

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo::shell::gtk {

class GtkWebView final : public WebView {
public:
    GtkWebView(WebKitWebView* view, std::string label, std::string window_label,
        std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter = {});
    ~GtkWebView() override;

    std::string_view label() const override { return m_label; }
    std::string_view window_label() const override { return m_window_label; }
    void evaluate_script(std::string_view script) override;

    WebKitWebView* widget() const { return m_view; }

    // The URL of the document that the view last committed. While a new
    // navigation is under way the view's URI already names the next page
    // although the old one still runs; this does not move until the new
    // document has replaced it.
    std::string const& committed_url() const { return m_committed_url; }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self) noexcept;

    void report(PageLoadEvent event, std::string url);
    // The address the filter sends the view to instead of url; nothing when
    // the page may go ahead.
    std::optional<std::string> refusal(std::string_view url) const;
    void open_instead_of_new_window(std::string_view url);

    WebKitWebView* m_view;
    std::string m_label;
    std::string m_window_label;
    std::shared_ptr<PageLoadHook const> m_hook;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    std::string m_committed_url;
    // The target of the main-frame navigation the engine last agreed to:
    // at LOAD_STARTED for a navigation a page starts, the view's URI still
    // names the page being left.
    std::string m_pending_url;
};

}
