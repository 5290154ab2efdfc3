/*
 * Keeps a strip of download rows, each found again by its id, and hides the strip while it has
 * none. A row starts running with a bar and a cancel button, takes progress until it completes or
 * fails, then shows a closing text until its timeout erases it. Button handlers and timeouts hold
 * the row's address, so a row must stay in place until its widgets and its timeout are gone.
 * Showing a finished file goes over D-Bus to the file manager, or falls back to opening the
 * folder. While downloads run, closing the window is held back by a question whose acceptance
 * starts the close again.
 */
#include "download_strip_gtk.hpp"

#include "download_words.hpp"
#include "glib_support.hpp"

#include <gio/gio.h>

#include <utility>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "the download strip";

void set_accessible(GtkWidget* widget, std::string const& name, AtkRole role)
{
    auto* accessible = gtk_widget_get_accessible(widget);
    atk_object_set_name(accessible, name.c_str());
    atk_object_set_role(accessible, role);
}

void set_accessible_description(GtkWidget* widget, std::string const& description)
{
    atk_object_set_description(gtk_widget_get_accessible(widget), description.c_str());
}

// Where D-Bus gives no answer: the folder itself, in whatever opens folders.
void open_folder(GtkWindow* parent, std::string const& path)
{
    GCharPtr folder(g_path_get_dirname(path.c_str()));
    // Only an absolute path can become a file URI; for a relative one this gives null and nothing
    // is opened.
    GCharPtr uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
    if (uri)
        gtk_show_uri_on_window(parent, uri.get(), GDK_CURRENT_TIME, nullptr);
}

// Carries what the fallback needs across the asynchronous call; the window
// may be gone by the time the answer comes.
struct ShowRequest {
    GtkWindow* parent { nullptr };
    std::string path;

    // GLib sets `parent` to null through the registered address when the window goes away, so the
    // request must stay where it was built; that is why copying is deleted.
    ShowRequest(GtkWindow* window, std::string file)
        : parent(window)
        , path(std::move(file))
    {
        if (parent)
            g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    }
    ~ShowRequest()
    {
        // If the window has already gone, `parent` is null and there is no registration left to
        // undo.
        if (parent)
            g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    }
    ShowRequest(ShowRequest const&) = delete;
    ShowRequest& operator=(ShowRequest const&) = delete;
};

void on_show_items_answered(GObject* bus, GAsyncResult* result, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        // Takes over the request allocated for the call, so it is freed on the early return as
        // well as after the fallback.
        std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        g_error_free(error);
        // Reached on any error, a timeout included; `parent` may be null by now, and the folder
        // then opens without a parent window.
        open_folder(request->parent, request->path);
    });
}

}

void show_in_file_manager(GtkWindow* parent, std::string const& path)
{
    // Getting the bus connection may block the caller; the call made on it below does not.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!bus || !uri) {
        open_folder(parent, path);
        return;
    }
    // The file manager's own interface selects the file in its folder; a
    // desktop without one answers with an error at once.
    char const* uris[] = { uri.get(), nullptr };
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items_answered, new ShowRequest(parent, path));
}

// One download's state and widgets. The widgets belong to their GTK containers, so these pointers
// hold no reference of their own and end with `box`.
struct DownloadStrip::Row {
    // Lets the static timeout callback, which is given only the row, reach the strip that must
    // erase it.
    DownloadStrip* owner { nullptr };
    RowId id { 0 };
    std::string name;
    std::string path;
    std::function<void()> cancel;
    bool running { true };
    GtkWidget* box { nullptr };
    GtkWidget* label { nullptr };
    GtkWidget* bar { nullptr };
    GtkWidget* cancel_button { nullptr };
    GtkWidget* open_button { nullptr };
    // The pending timeout's source id, or 0 when none is pending; whoever frees the row must
    // remove a pending one first.
    guint linger { 0 };
};

// Sinking the floating reference makes the strip this object's own, released in the destructor,
// whichever container it is placed in meanwhile.
DownloadStrip::DownloadStrip()
    : m_strip(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0))))
    , m_list(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0))
{
    gtk_container_add(GTK_CONTAINER(m_strip), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_container_add(GTK_CONTAINER(m_strip), m_list);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_strip), "background");
    set_accessible(m_strip, std::string(DOWNLOADS_NAME), ATK_ROLE_PANEL);
    // The separator and list are marked visible once, here. After that the strip ignores a
    // show_all on its window, so an empty strip stays hidden until a row is added.
    gtk_widget_show_all(m_strip);
    gtk_widget_set_no_show_all(m_strip, TRUE);
    gtk_widget_hide(m_strip);
}

DownloadStrip::~DownloadStrip()
{
    if (m_close_question)
        gtk_widget_destroy(m_close_question);
    // A timeout left pending would fire with the address of a freed row.
    for (auto& row : m_rows) {
        if (row.linger)
            g_source_remove(row.linger);
    }
    g_object_unref(m_strip);
}

// Null for an id whose row has already been erased, which lets late progress, completion or
// failure reports be ignored.
DownloadStrip::Row* DownloadStrip::find(RowId id)
{
    for (auto& row : m_rows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

DownloadStrip::RowId DownloadStrip::add(std::string name, std::function<void()> cancel)
{
    auto& row = m_rows.emplace_back();
    row.owner = this;
    row.id = m_next_id++;
    row.name = std::move(name);
    row.cancel = std::move(cancel);

    row.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    g_object_set(row.box, "margin-start", 12, "margin-end", 12, "margin-top", 6, "margin-bottom", 6, nullptr);
    row.label = gtk_label_new(row.name.c_str());
    gtk_label_set_xalign(GTK_LABEL(row.label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(row.label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(row.label), 60);
    row.bar = gtk_progress_bar_new();
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(row.bar), TRUE);
    // Nothing to count until the first bytes arrive.
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(row.bar), "");
    gtk_widget_set_hexpand(row.bar, TRUE);
    gtk_widget_set_valign(row.bar, GTK_ALIGN_CENTER);
    set_accessible(row.bar, row.name, ATK_ROLE_PROGRESS_BAR);
    row.cancel_button = gtk_button_new_with_label(std::string(DOWNLOAD_CANCEL).c_str());
    set_accessible_description(row.cancel_button, "Cancelar o download de " + row.name);
    row.open_button = gtk_button_new_with_label(std::string(DOWNLOAD_OPEN_FOLDER).c_str());
    set_accessible_description(row.open_button, "Mostrar " + row.name + " na pasta");
    // Keeps the show_all below from revealing this button: there is no path to show until the
    // download completes.
    gtk_widget_set_no_show_all(row.open_button, TRUE);
    // The handlers get the row's address, which holds while other rows come and go, and erase()
    // destroys the buttons before it frees the row.
    g_signal_connect(row.cancel_button, "clicked", G_CALLBACK(on_cancel_clicked), &row);
    g_signal_connect(row.open_button, "clicked", G_CALLBACK(on_open_folder_clicked), &row);

    gtk_box_pack_start(GTK_BOX(row.box), row.label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row.box), row.bar, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row.box), row.open_button, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row.box), row.cancel_button, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_list), row.box);
    gtk_widget_show_all(row.box);
    gtk_widget_show(m_strip);
    return row.id;
}

void DownloadStrip::progress(RowId id, std::uint64_t received, std::optional<std::uint64_t> total)
{
    auto* row = find(id);
    if (!row || !row->running)
        return;
    auto* bar = GTK_PROGRESS_BAR(row->bar);
    // 30 of 120 bytes gives 0.25; 150 received of an announced 120 is capped at 1.0. An unknown or
    // zero total only pulses the bar, which also avoids dividing by zero.
    if (total && *total > 0)
        gtk_progress_bar_set_fraction(bar, static_cast<double>(std::min(received, *total)) / static_cast<double>(*total));
    else
        gtk_progress_bar_pulse(bar);
    gtk_progress_bar_set_text(bar, download_progress_text(received, total).c_str());
}

void DownloadStrip::finish(Row& row, std::string const& text)
{
    // From here progress() ignores the row and running() no longer counts it, so it does not hold
    // up closing the window.
    row.running = false;
    gtk_label_set_text(GTK_LABEL(row.label), text.c_str());
    gtk_widget_hide(row.bar);
    gtk_widget_hide(row.cancel_button);
    // The row says what happened for a while and then leaves by itself.
    row.linger = g_timeout_add(static_cast<guint>(DOWNLOAD_ROW_LINGER.count()), on_linger_over, &row);
}

void DownloadStrip::completed(RowId id, std::string const& path)
{
    auto* row = find(id);
    if (!row)
        return;
    row->path = path;
    GCharPtr name(g_path_get_basename(path.c_str()));
    GCharPtr folder(g_path_get_dirname(path.c_str()));
    // The saved file may be named differently from what add() was given: for "/data/in/a (1).pdf"
    // the row says "a (1).pdf" and the folder is "/data/in".
    row->name = name.get();
    finish(*row, download_done_text(row->name, folder.get()));
    gtk_widget_show(row->open_button);
}

void DownloadStrip::failed(RowId id)
{
    if (auto* row = find(id))
        finish(*row, download_failed_text(row->name));
}

void DownloadStrip::remove(RowId id)
{
    if (auto* row = find(id))
        erase(*row);
}

std::size_t DownloadStrip::running() const
{
    std::size_t count = 0;
    for (auto const& row : m_rows)
        count += row.running ? 1 : 0;
    return count;
}

// The timeout goes first, then the widgets whose handlers point at the row, then the row itself;
// the reference passed in is dangling once this returns.
void DownloadStrip::erase(Row& row)
{
    if (row.linger)
        g_source_remove(row.linger);
    gtk_widget_destroy(row.box);
    m_rows.remove_if([&](Row const& r) { return &r == &row; });
    if (m_rows.empty())
        gtk_widget_hide(m_strip);
}

void DownloadStrip::on_cancel_clicked(GtkButton*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& row = *static_cast<Row*>(data);
        // The download's own end removes the row; the callback may run it
        // at once.
        auto cancel = row.cancel;
        // The local copy keeps the callable alive while it runs, even if the row and its own copy
        // are erased during the call.
        if (cancel)
            cancel();
    });
}

void DownloadStrip::on_open_folder_clicked(GtkButton* button, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& row = *static_cast<Row*>(data);
        auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(button));
        show_in_file_manager(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, row.path);
    });
}

gboolean DownloadStrip::on_linger_over(gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& row = *static_cast<Row*>(data);
        // This source ends by returning G_SOURCE_REMOVE, so the id is cleared before erase() can
        // try to remove it a second time.
        row.linger = 0;
        row.owner->erase(row);
    });
    return G_SOURCE_REMOVE;
}

}

namespace mirtelo::shell::gtk {

// True tells the caller to keep the window open, with `close` kept for the answer; false lets
// closing go on. Asking again while the question is up only brings it forward and replaces the
// stored `close`.
bool DownloadStrip::ask_before_close(GtkWindow* window, std::function<void()> close)
{
    auto const count = running();
    if (m_close_agreed || count == 0)
        return false;
    m_close = std::move(close);
    if (m_close_question) {
        gtk_window_present(GTK_WINDOW(m_close_question));
        return true;
    }
    auto const question = close_during_downloads_question(count);
    m_close_question = gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(m_close_question), "%s", question.detail.c_str());
    gtk_window_set_title(GTK_WINDOW(m_close_question), question.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(m_close_question), std::string(question.keep).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(m_close_question), std::string(question.close).c_str(), GTK_RESPONSE_ACCEPT);
    // Enter and Escape keep the downloads: losing them takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(m_close_question), GTK_RESPONSE_CANCEL);
    g_signal_connect(m_close_question, "response", G_CALLBACK(on_close_answer), this);
    // Nulls the pointer however the dialog ends, with its parent window too, so that neither a
    // later request nor the destructor uses a destroyed widget.
    g_signal_connect(m_close_question, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_close_question);
    gtk_widget_show(m_close_question);
    return true;
}

void DownloadStrip::on_close_answer(GtkDialog* dialog, gint response, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<DownloadStrip*>(data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Taken out of the member before it is used, so a refusal drops it and the next close
        // request starts with a new question.
        auto close = std::exchange(self.m_close, {});
        if (response != GTK_RESPONSE_ACCEPT)
            return;
        // Must be set before close() runs: that asks the window to close again, and
        // ask_before_close() then returns false although downloads are still running.
        self.m_close_agreed = true;
        if (close)
            close();
    });
}

}
