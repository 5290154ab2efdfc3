#pragma once

// The strip at the bottom of the window that shows the downloads the user
// has saved: while one runs, its name, how far it has come and "Cancelar";
// once it is done, where it went and "Abrir pasta", or that it failed. A
// large download otherwise gives no sign at all until it is complete. Lives
// on the GTK main thread; owned by GtkApp, fed by Downloads.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

namespace mirtelo::shell::gtk {

// How long a finished or failed download stays in the strip.
inline constexpr std::chrono::milliseconds DOWNLOAD_ROW_LINGER { 8000 };

class DownloadStrip {
public:
    using RowId = std::uint64_t;

    DownloadStrip();
    ~DownloadStrip();
    DownloadStrip(DownloadStrip const&) = delete;
    DownloadStrip& operator=(DownloadStrip const&) = delete;

    // The strip, hidden while it lists nothing; the window packs it below
    // the view.
    GtkWidget* widget() const { return m_strip; }

    // A download that has started writing; `cancel` runs when the user asks.
    RowId add(std::string name, std::function<void()> cancel);
    void progress(RowId, std::uint64_t received, std::optional<std::uint64_t> total);
    // The file is complete at `path` (its name may differ from the one
    // shown so far when that was taken meanwhile).
    void completed(RowId, std::string const& path);
    void failed(RowId);
    // Cancelled by the user: the row goes at once.
    void remove(RowId);

    // Downloads still writing, for the question before the window closes.
    std::size_t running() const;

    // With downloads running, asks whether to close `window` anyway and
    // answers true: the window stays open for now, and `close` runs once
    // the user agrees. False when there is nothing to ask (or the user has
    // agreed already).
    bool ask_before_close(GtkWindow* window, std::function<void()> close);

private:
    struct Row;

    static void on_cancel_clicked(GtkButton*, gpointer row) noexcept;
    static void on_open_folder_clicked(GtkButton*, gpointer row) noexcept;
    static gboolean on_linger_over(gpointer row) noexcept;
    static void on_close_answer(GtkDialog*, gint response, gpointer self) noexcept;

    Row* find(RowId);
    void finish(Row&, std::string const& text);
    void erase(Row&);

    GtkWidget* m_strip;
    GtkWidget* m_list;
    std::list<Row> m_rows;
    RowId m_next_id { 1 };
    GtkWidget* m_close_question { nullptr };
    std::function<void()> m_close;
    bool m_close_agreed { false };
};

// Shows the file in the desktop's file manager where one answers over
// D-Bus, and otherwise opens its folder.
void show_in_file_manager(GtkWindow* parent, std::string const& path);

}
