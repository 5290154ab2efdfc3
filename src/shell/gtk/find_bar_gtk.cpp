#include "find_bar_gtk.hpp"

#include "shell/guarded.hpp"

#include <string>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the find bar";

// Every match counts, however many the page has: the count is what the
// user reads.
constexpr guint MATCHES_COUNTED = G_MAXUINT;

constexpr guint32 FIND_OPTIONS = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// Held beside the bar that contains it: the window's end destroys the
// widgets in it, and the bar still lets go of their signals after that.
GtkWidget* owned(GtkWidget* widget) { return GTK_WIDGET(g_object_ref_sink(widget)); }

GtkWidget* icon_button(char const* icon, std::string_view name)
{
    std::string const text(name);
    auto* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    // An icon alone says nothing to a screen reader or to a user who does
    // not know it.
    gtk_widget_set_tooltip_text(button, text.c_str());
    atk_object_set_name(gtk_widget_get_accessible(button), text.c_str());
    return button;
}

}

FindBar::FindBar(WebKitWebView* view)
    : m_view(WEBKIT_WEB_VIEW(g_object_ref(view)))
    , m_controller(webkit_web_view_get_find_controller(view))
    , m_bar(GTK_WIDGET(g_object_ref_sink(gtk_search_bar_new())))
    , m_entry(owned(gtk_search_entry_new()))
    , m_count(owned(gtk_label_new("")))
    , m_previous(owned(icon_button("go-up-symbolic", FIND_PREVIOUS)))
    , m_next(owned(icon_button("go-down-symbolic", FIND_NEXT)))
    , m_close(owned(icon_button("window-close-symbolic", FIND_CLOSE)))
{
    std::string const label(FIND_LABEL);
    gtk_entry_set_placeholder_text(GTK_ENTRY(m_entry), label.c_str());
    gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 30);
    atk_object_set_name(gtk_widget_get_accessible(m_entry), label.c_str());
    // The count is read out with the field it belongs to.
    atk_object_add_relationship(gtk_widget_get_accessible(m_entry), ATK_RELATION_DESCRIBED_BY,
        gtk_widget_get_accessible(m_count));
    gtk_style_context_add_class(gtk_widget_get_style_context(m_count), "dim-label");

    // Field and arrows joined, as the toolkit's search bars draw them.
    auto* linked = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(linked), "linked");
    gtk_box_pack_start(GTK_BOX(linked), m_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), m_previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), m_next, FALSE, FALSE, 0);
    auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(row), linked, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), m_count, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), m_close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_bar), row);
    gtk_widget_show_all(row);
    // Shown, with nothing of it on screen until its search mode reveals it.
    gtk_widget_show(m_bar);
    atk_object_set_name(gtk_widget_get_accessible(m_bar), label.c_str());

    g_signal_connect(m_entry, "search-changed", G_CALLBACK(on_search_changed), this);
    g_signal_connect(m_entry, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_entry, "next-match", G_CALLBACK(on_next_match), this);
    g_signal_connect(m_entry, "previous-match", G_CALLBACK(on_previous_match), this);
    g_signal_connect(m_entry, "stop-search", G_CALLBACK(on_stop_search), this);
    for (auto* button : { m_previous, m_next, m_close })
        g_signal_connect(button, "clicked", G_CALLBACK(on_button), this);
    g_signal_connect(m_controller, "found-text", G_CALLBACK(on_found), this);
    g_signal_connect(m_controller, "failed-to-find-text", G_CALLBACK(on_not_found), this);
}

FindBar::~FindBar()
{
    g_signal_handlers_disconnect_by_data(m_controller, this);
    g_signal_handlers_disconnect_by_data(m_entry, this);
    for (auto* button : { m_previous, m_next, m_close })
        g_signal_handlers_disconnect_by_data(button, this);
    for (auto* widget : { m_entry, m_count, m_previous, m_next, m_close })
        g_object_unref(widget);
    g_object_unref(m_bar);
    g_object_unref(m_view);
}

bool FindBar::is_open() const { return gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(m_bar)); }

void FindBar::open()
{
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(m_bar), TRUE);
    // The bar slides in over the next frames; keys typed at once after
    // Ctrl+F come before that and must already find a field to land in.
    gtk_widget_realize(m_entry);
    gtk_widget_grab_focus(m_entry);
    // Opened again over the same words: the matches are shown again.
    if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) > 0 && m_position.text().empty())
        search(FindPosition::Step::First);
}

void FindBar::close()
{
    webkit_find_controller_search_finish(m_controller);
    m_position.cleared();
    show_position();
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(m_bar), FALSE);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
}

void FindBar::next()
{
    if (!is_open())
        open();
    if (m_position.text().empty())
        search(FindPosition::Step::First);
    else if (m_position.total() > 0) {
        m_position.asked(FindPosition::Step::Next);
        webkit_find_controller_search_next(m_controller);
    }
}

void FindBar::previous()
{
    if (!is_open())
        open();
    if (m_position.text().empty())
        search(FindPosition::Step::First);
    else if (m_position.total() > 0) {
        m_position.asked(FindPosition::Step::Previous);
        webkit_find_controller_search_previous(m_controller);
    }
}

void FindBar::search(FindPosition::Step step)
{
    auto const* text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(m_controller);
        m_position.cleared();
        show_position();
        return;
    }
    m_position.asked(step);
    webkit_find_controller_search(m_controller, text, FIND_OPTIONS, MATCHES_COUNTED);
}

void FindBar::show_position()
{
    auto const text = m_position.text();
    gtk_label_set_text(GTK_LABEL(m_count), text.c_str());
    bool const can_move = m_position.total() > 0;
    gtk_widget_set_sensitive(m_previous, can_move);
    gtk_widget_set_sensitive(m_next, can_move);
}

void FindBar::on_search_changed(GtkSearchEntry*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<FindBar*>(data)->search(FindPosition::Step::First); });
}

void FindBar::on_activate(GtkEntry*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        // Enter moves on, Shift+Enter back, as in the toolkit's own dialogs.
        GdkModifierType state {};
        auto& self = *static_cast<FindBar*>(data);
        if (gtk_get_current_event_state(&state) && (state & GDK_SHIFT_MASK))
            self.previous();
        else
            self.next();
    });
}

void FindBar::on_next_match(GtkSearchEntry*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<FindBar*>(data)->next(); });
}

void FindBar::on_previous_match(GtkSearchEntry*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<FindBar*>(data)->previous(); });
}

void FindBar::on_stop_search(GtkSearchEntry*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] { static_cast<FindBar*>(data)->close(); });
}

void FindBar::on_found(WebKitFindController*, guint matches, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<FindBar*>(data);
        // An answer that arrives after the bar closed has nothing to show.
        if (!self.is_open())
            return;
        self.m_position.found(matches);
        self.show_position();
    });
}

void FindBar::on_not_found(WebKitFindController*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<FindBar*>(data);
        // An answer that arrives after the bar closed has nothing to show.
        if (!self.is_open())
            return;
        self.m_position.found(0);
        self.show_position();
    });
}

void FindBar::on_button(GtkButton* button, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<FindBar*>(data);
        auto* widget = GTK_WIDGET(button);
        if (widget == self.m_previous)
            self.previous();
        else if (widget == self.m_next)
            self.next();
        else
            self.close();
    });
}

}
