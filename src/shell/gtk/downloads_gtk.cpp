#include "downloads_gtk.hpp"

#include "download_name.hpp"
#include "download_strip_gtk.hpp"
#include "error_page.hpp"
#include "glib_support.hpp"
#include "gtk_web_view.hpp"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirtelo::shell::gtk {

namespace {

constexpr char const* CALLBACK_NAME = "a download callback";
constexpr unsigned MAX_NUMBERED_NAMES = 100;

// What a name in the folder holds now; links are not followed, so a link
// is never taken for what it points to.
enum class Entry { Free, File, Other };

Entry entry_at(std::string const& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return Entry::Free;
    return S_ISREG(info.st_mode) ? Entry::File : Entry::Other;
}

std::string join(std::string const& folder, std::string const& name)
{
    GCharPtr path(g_build_filename(folder.c_str(), name.c_str(), nullptr));
    return path.get();
}

// Moves the finished file into place without replacing whatever took the
// name in the meantime; numbered names are tried when it is taken.
bool move_without_replacing(std::string const& from, std::string const& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a link never replaces either.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    g_unlink(from.c_str());
    return true;
}

}

struct Downloads::Transfer {
    Downloads* owner { nullptr };
    WebKitDownload* download { nullptr };
    GtkFileChooserNative* dialog { nullptr };
    // Our own placeholder, created exclusively beside the chosen name: the
    // engine writes here, so nothing the user has is touched until the
    // whole file is there.
    std::string partial_path;
    std::string chosen_path;
    // The chosen name held a file when the user accepted the dialog, which
    // asked before letting that happen.
    bool replaces { false };
    bool failed { false };
    // Ended by the user's "Cancelar": no failure to report.
    bool cancelled { false };
    // Its row in the strip, from the moment the engine may write.
    std::optional<DownloadStrip::RowId> row;
};

Downloads::Downloads(WebKitWebContext* context, GtkWindow* window, GtkWebView const& view,
    std::shared_ptr<NavigationFilter const> navigation_filter, DownloadStrip& strip)
    : m_context(context)
    , m_window(window)
    , m_view(view)
    , m_navigation_filter(std::move(navigation_filter))
    , m_strip(strip)
{
    g_signal_connect(m_context, "download-started", G_CALLBACK(on_download_started), this);
}

Downloads::~Downloads()
{
    g_signal_handlers_disconnect_by_data(m_context, this);
    while (!m_transfers.empty()) {
        auto& transfer = m_transfers.front();
        webkit_download_cancel(transfer.download);
        forget(transfer);
    }
}

std::string Downloads::default_folder()
{
    auto const* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR))
        return downloads;
    return g_get_home_dir();
}

bool Downloads::admits(WebKitDownload* download) const
{
    if (webkit_download_get_web_view(download) != m_view.widget())
        return false;
    auto const* source = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return admits_download(m_navigation_filter.get(), m_view.committed_url(), source ? source : "");
}

void Downloads::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& self = *static_cast<Downloads*>(data);
        auto& transfer = self.m_transfers.emplace_back();
        transfer.owner = &self;
        transfer.download = WEBKIT_DOWNLOAD(g_object_ref(download));
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), &transfer);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), &transfer);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), &transfer);
        g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), &transfer);
    });
}

gboolean Downloads::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& transfer = *static_cast<Transfer*>(data);
        if (!transfer.owner->admits(download)) {
            webkit_download_cancel(download);
            return;
        }
        // The engine waits for the destination until the dialog answers.
        transfer.owner->choose_destination(transfer, suggested ? suggested : "");
    });
    return TRUE;
}

void Downloads::choose_destination(Transfer& transfer, std::string_view suggested)
{
    auto const folder = default_folder();
    auto const safe = safe_download_name(suggested);
    auto name = safe;
    // A folder of that name can never be replaced by the file: offer the
    // next free name instead of one the dialog would refuse.
    for (unsigned n = 2; n < MAX_NUMBERED_NAMES && entry_at(join(folder, name)) == Entry::Other; ++n)
        name = numbered_download_name(safe, n);

    std::string const title(SAVE_DOWNLOAD_TITLE);
    std::string const accept(SAVE_DOWNLOAD_ACCEPT);
    std::string const cancel(SAVE_DOWNLOAD_CANCEL);
    transfer.dialog = gtk_file_chooser_native_new(title.c_str(), m_window, GTK_FILE_CHOOSER_ACTION_SAVE,
        accept.c_str(), cancel.c_str());
    auto* chooser = GTK_FILE_CHOOSER(transfer.dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(transfer.dialog), TRUE);
    g_signal_connect(transfer.dialog, "response", G_CALLBACK(on_dialog_response), &transfer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(transfer.dialog));
}

void Downloads::on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& transfer = *static_cast<Transfer*>(data);
        std::string chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
            if (path)
                chosen = path.get();
        }
        g_clear_object(&transfer.dialog);
        if (chosen.empty()) {
            // Cancelled: nothing has been written, and nothing will be.
            webkit_download_cancel(transfer.download);
            return;
        }
        transfer.owner->start_writing(transfer, std::move(chosen));
    });
}

void Downloads::start_writing(Transfer& transfer, std::string chosen)
{
    GCharPtr folder(g_path_get_dirname(chosen.c_str()));
    std::string partial = join(folder.get(), ".mirtelo-download-XXXXXX");
    int const fd = g_mkstemp_full(partial.data(), O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        webkit_download_cancel(transfer.download);
        return;
    }
    close(fd);
    transfer.partial_path = std::move(partial);
    transfer.replaces = entry_at(chosen) == Entry::File;
    transfer.chosen_path = std::move(chosen);

    GCharPtr uri(g_filename_to_uri(transfer.partial_path.c_str(), nullptr, nullptr));
    // The placeholder is ours, made just now with O_EXCL; the engine may
    // write over it and nothing else.
    webkit_download_set_allow_overwrite(transfer.download, TRUE);
    webkit_download_set_destination(transfer.download, uri.get());

    GCharPtr name(g_path_get_basename(transfer.chosen_path.c_str()));
    transfer.row = m_strip.add(name.get(), [download = transfer.download] { webkit_download_cancel(download); });
}

void Downloads::on_received_data(WebKitDownload* download, guint64, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& transfer = *static_cast<Transfer*>(data);
        if (!transfer.row)
            return;
        auto* response = webkit_download_get_response(download);
        auto const announced = response ? webkit_uri_response_get_content_length(response) : 0;
        transfer.owner->m_strip.progress(*transfer.row, webkit_download_get_received_data_length(download),
            announced > 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    });
}

void Downloads::on_failed(WebKitDownload*, GError* error, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& transfer = *static_cast<Transfer*>(data);
        transfer.failed = true;
        transfer.cancelled = error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    });
}

void Downloads::on_finished(WebKitDownload*, gpointer data) noexcept
{
    guarded(CALLBACK_NAME, [&] {
        auto& transfer = *static_cast<Transfer*>(data);
        auto* self = transfer.owner;
        // A server that closes the connection early gets the download
        // reported as finished; the length it announced says otherwise.
        auto* response = webkit_download_get_response(transfer.download);
        auto const announced = response ? webkit_uri_response_get_content_length(response) : 0;
        if (announced > 0 && webkit_download_get_received_data_length(transfer.download) != announced)
            transfer.failed = true;
        if (!transfer.failed && !transfer.partial_path.empty()) {
            bool moved = false;
            std::string final_path = transfer.chosen_path;
            if (transfer.replaces) {
                // The dialog asked about this file, and the user said yes.
                moved = std::rename(transfer.partial_path.c_str(), transfer.chosen_path.c_str()) == 0;
            } else {
                moved = move_without_replacing(transfer.partial_path, transfer.chosen_path);
                GCharPtr folder(g_path_get_dirname(transfer.chosen_path.c_str()));
                GCharPtr base(g_path_get_basename(transfer.chosen_path.c_str()));
                for (unsigned n = 2; !moved && errno == EEXIST && n < MAX_NUMBERED_NAMES; ++n) {
                    final_path = join(folder.get(), numbered_download_name(base.get(), n));
                    moved = move_without_replacing(transfer.partial_path, final_path);
                }
            }
            if (moved) {
                transfer.partial_path.clear();
                if (transfer.row)
                    self->m_strip.completed(*transfer.row, final_path);
                transfer.row.reset();
            } else {
                transfer.failed = true;
            }
        }
        if (transfer.row) {
            // A cut transfer is the user's to know about; one they cancelled
            // simply goes.
            if (transfer.cancelled)
                self->m_strip.remove(*transfer.row);
            else
                self->m_strip.failed(*transfer.row);
            transfer.row.reset();
        }
        self->forget(transfer);
    });
}

void Downloads::forget(Transfer& transfer)
{
    // A transfer that failed, was cut or was cancelled leaves no half file:
    // the placeholder is ours alone.
    if (!transfer.partial_path.empty())
        g_unlink(transfer.partial_path.c_str());
    if (transfer.row)
        m_strip.remove(*transfer.row);
    if (transfer.dialog) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(transfer.dialog));
        g_clear_object(&transfer.dialog);
    }
    g_signal_handlers_disconnect_by_data(transfer.download, &transfer);
    g_object_unref(transfer.download);
    m_transfers.remove_if([&](Transfer const& t) { return &t == &transfer; });
}

}
