#pragma once

// The find bar under the page: a search field that searches as the user
// types, the current match of how many, and buttons to move between matches
// and to close. Lives on the GTK main thread; owned by GtkApp, together with
// the view it searches.

#include "browser_keys.hpp"

#include <webkit2/webkit2.h>

namespace mirtelo::shell::gtk {

class FindBar {
public:
    explicit FindBar(WebKitWebView* view);
    ~FindBar();
    FindBar(FindBar const&) = delete;
    FindBar& operator=(FindBar const&) = delete;

    // The bar, hidden until opened; the window packs it under the view.
    GtkWidget* widget() const { return m_bar; }
    bool is_open() const;

    // Shows the bar with the keyboard in its field, the text there selected
    // so that typing replaces it.
    void open();
    // Hides the bar, clears the page's highlights and gives the keys back
    // to the page.
    void close();
    void next();
    void previous();

private:
    static void on_search_changed(GtkSearchEntry*, gpointer self) noexcept;
    static void on_activate(GtkEntry*, gpointer self) noexcept;
    static void on_next_match(GtkSearchEntry*, gpointer self) noexcept;
    static void on_previous_match(GtkSearchEntry*, gpointer self) noexcept;
    static void on_stop_search(GtkSearchEntry*, gpointer self) noexcept;
    static void on_found(WebKitFindController*, guint matches, gpointer self) noexcept;
    static void on_not_found(WebKitFindController*, gpointer self) noexcept;
    static void on_button(GtkButton*, gpointer self) noexcept;

    void search(FindPosition::Step step);
    void show_position();

    WebKitWebView* m_view;
    WebKitFindController* m_controller;
    GtkWidget* m_bar;
    GtkWidget* m_entry;
    GtkWidget* m_count;
    GtkWidget* m_previous;
    GtkWidget* m_next;
    GtkWidget* m_close;
    FindPosition m_position;
};

}
