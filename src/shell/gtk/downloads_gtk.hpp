#pragma once

// Every download goes through the desktop's save dialog: the engine would
// otherwise write it into the download folder on its own, where a page could
// fill the folder without asking and a name already taken was lost. Lives on
// the GTK main thread; owned by GtkApp, which outlives the web context's
// signals.

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <list>
#include <memory>
#include <string>

namespace mirtelo::shell::gtk {

class DownloadStrip;
class GtkWebView;

class Downloads {
public:
    // Downloads of `view` are offered in a dialog over `window`; those of
    // any other view, and those from a page or address that the filter
    // refuses, are cancelled before a byte is written. Each saved download
    // is followed in `strip`, which must outlive this.
    Downloads(WebKitWebContext* context, GtkWindow* window, GtkWebView const& view,
        std::shared_ptr<NavigationFilter const> navigation_filter, DownloadStrip& strip);
    ~Downloads();
    Downloads(Downloads const&) = delete;
    Downloads& operator=(Downloads const&) = delete;

    // The folder the dialog opens on: the user's download folder, or home.
    static std::string default_folder();

private:
    struct Transfer;

    static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer self) noexcept;
    static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer transfer) noexcept;
    static void on_dialog_response(GtkNativeDialog*, gint response, gpointer transfer) noexcept;
    static void on_failed(WebKitDownload*, GError*, gpointer transfer) noexcept;
    static void on_finished(WebKitDownload*, gpointer transfer) noexcept;
    static void on_received_data(WebKitDownload*, guint64 length, gpointer transfer) noexcept;

    bool admits(WebKitDownload*) const;
    void choose_destination(Transfer&, std::string_view suggested);
    void start_writing(Transfer&, std::string chosen);
    void forget(Transfer&);

    WebKitWebContext* m_context;
    GtkWindow* m_window;
    GtkWebView const& m_view;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    DownloadStrip& m_strip;
    std::list<Transfer> m_transfers;
};

}
