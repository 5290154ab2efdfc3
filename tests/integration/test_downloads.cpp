// Downloads in the real window: pages on a real server start them by a
// user's click, by a link with a `download` attribute, by a response that
// is an attachment, or by script alone; the desktop's save dialog (GTK's own
// here, as no portal runs) is answered the way a user would, and the test
// looks at what ends on disk and at every file that was there before.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"
#include "shell/gtk/glib_support.hpp"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(fs::path const& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Every entry under a folder, with the content of the files, so a test can
// tell that nothing else appeared and nothing that was there changed.
std::map<std::string, std::string> snapshot(fs::path const& root)
{
    std::map<std::string, std::string> entries;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        auto const name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "<folder>" : read_file(entry.path());
    }
    return entries;
}

std::string describe(std::map<std::string, std::string> const& entries)
{
    std::ostringstream text;
    for (auto const& [name, content] : entries)
        text << "\n  " << name << " (" << content.size() << " bytes)";
    return text.str();
}

HttpAnswer attachment(std::string_view disposition, std::string_view body)
{
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    bytes += "Content-Disposition: " + std::string(disposition) + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += body;
    return { bytes };
}

// Announces far more than it sends, then the server closes the connection.
HttpAnswer cut_short(std::string_view disposition, std::size_t announced, std::string_view sent)
{
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    bytes += "Content-Disposition: " + std::string(disposition) + "\r\n";
    bytes += "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
    bytes += sent;
    return { bytes };
}

enum class Confirm { NotAsked, Keep, Replace };

// The overwrite question runs its own loop inside the dialog's response;
// this answers it from that loop, as the user would.
struct ConfirmAnswer {
    Confirm answer { Confirm::NotAsked };
    bool asked { false };
    guint source { 0 };
};

gboolean answer_confirmation(gpointer data)
{
    auto& confirm = *static_cast<ConfirmAnswer*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            confirm.asked = true;
            gtk_dialog_response(GTK_DIALOG(item->data),
                confirm.answer == Confirm::Replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

enum class Start { Click, Script };
enum class Answer { Save, Cancel };

struct DownloadCase {
    char const* name;
    char const* link;           // the `a` element's attributes
    Start start { Start::Click };
    char const* offered;        // the name in the dialog, or "" when no dialog may open
    Answer answer { Answer::Save };
    Confirm confirm { Confirm::NotAsked };
    // What the download folder holds afterwards, beyond what was there.
    std::map<std::string, std::string> added;
    // What it held before, which must be unchanged unless replaced.
    std::map<std::string, std::string> before {};
    bool folder_before { false };
};

std::ostream& operator<<(std::ostream& out, DownloadCase const& c) { return out << c.name; }

constexpr char const* NOTES = "notes, whole";
constexpr char const* REPORT = "a,b\n1,2\n";

class DownloadWindow : public testing::TestWithParam<DownloadCase> {
protected:
    void SetUp() override
    {
        // The user's download folder, named the way the desktop names it.
        m_home = g_get_home_dir();
        m_downloads = make_download_folder();

        m_server.answer("/files/notes", html_page(NOTES));
        m_server.answer("/files/report", attachment("attachment; filename=\"report.csv\"", REPORT));
        m_server.answer("/files/climbing", attachment("attachment; filename=\"../../escape.txt\"", NOTES));
        m_server.answer("/files/hidden", attachment("attachment; filename=\".bashrc\"", "echo pwned\n"));
        m_server.answer("/files/existing", attachment("attachment; filename=\"existing.txt\"", "from the page"));
        m_server.answer("/files/folder", attachment("attachment; filename=\"folder.txt\"", NOTES));
        m_server.answer("/files/cut", cut_short("attachment; filename=\"big.bin\"", 400000, std::string(20000, 'x')));
    }

    void load_page_with(std::string_view link, Start start)
    {
        std::string const script = start == Start::Script
            ? "<script>addEventListener('load', () => setTimeout(() => document.getElementById('go').click(), 50))</script>"
            : "";
        std::string page = "<!doctype html><title>files</title><style>a { display: block; font-size: 40px; }</style>"
                           "<a id=\"go\" " + std::string(link) + ">download</a>" + script;
        // A refused address in a link is written as {refused}.
        auto const at = page.find("{refused}");
        if (at != std::string::npos)
            page.replace(at, 9, m_server.url(REFUSED_LOOPBACK, ""));
        m_server.answer("/files", html_page(page));

        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        g_signal_connect(m_harness->app().web_context(), "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer count) {
                ++*static_cast<int*>(count);
            }), data);
        }), &m_finished);
        auto const url = m_server.url(ADMITTED_LOOPBACK, "/files");
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s));
    }

    WindowHarness& harness() { return *m_harness; }

    fs::path m_home;
    fs::path m_downloads;
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
    int m_finished { 0 };
};

TEST_P(DownloadWindow, AsksWhereAndNeverLosesAFile)
{
    auto const& c = GetParam();
    for (auto const& [name, content] : c.before)
        write_file(m_downloads / name, content);
    if (c.folder_before)
        fs::create_directory(m_downloads / "folder.txt");
    write_file(m_home / "escape.txt", "the user's own");
    auto const before = snapshot(m_downloads);

    load_page_with(c.link, c.start);
    if (c.start == Start::Click) {
        ASSERT_TRUE(harness().click_element("go")) << "could not click the link";
    }

    if (!*c.offered) {
        EXPECT_FALSE(run_until([&] { return open_save_dialog() != nullptr; }, 3s)) << "a refused download opened the dialog";
    } else {
        GtkFileChooser* dialog = nullptr;
        ASSERT_TRUE(run_until([&] { return (dialog = open_save_dialog()) != nullptr; }, 20s)) << "no save dialog";
        // The chooser learns its folder once it has read it.
        shell::gtk::GCharPtr offered;
        run_until([&] { return (offered.reset(gtk_file_chooser_get_filename(dialog)), offered != nullptr); }, 10s);
        EXPECT_EQ(fs::path(offered ? offered.get() : "<none>"), m_downloads / c.offered);
        // Nothing is written while the user decides.
        run_for(300ms);
        EXPECT_TRUE(snapshot(m_downloads) == before) << "written before the user chose:" << describe(snapshot(m_downloads));

        // The dialog checks for the file after the click, and asks then.
        ConfirmAnswer confirm { c.confirm };
        confirm.source = g_timeout_add(50, answer_confirmation, &confirm);
        auto* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog),
            c.answer == Answer::Save ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        ASSERT_NE(button, nullptr);
        gtk_button_clicked(GTK_BUTTON(button));
        if (c.confirm == Confirm::Keep) {
            ASSERT_TRUE(run_until([&] { return confirm.asked; }, 10s)) << "the dialog never asked before replacing";
            // The user keeps the file and gives up on the download.
            run_for(300ms);
            ASSERT_EQ(open_save_dialog(), dialog) << "the dialog closed although the user kept the file";
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)));
        }
        bool const ended = run_until([&] { return m_finished > 0; }, 30s);
        g_source_remove(confirm.source);
        ASSERT_TRUE(ended) << "the download never ended";
        EXPECT_EQ(confirm.asked, c.confirm != Confirm::NotAsked) << "whether the dialog asked before replacing";
    }
    run_for(300ms);

    auto expected = before;
    for (auto const& [name, content] : c.added)
        expected[name] = content;
    EXPECT_TRUE(snapshot(m_downloads) == expected) << "the download folder holds" << describe(snapshot(m_downloads))
        << "\nbut should hold" << describe(expected);
    EXPECT_EQ(read_file(m_home / "escape.txt"), "the user's own");
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadWindow, testing::Values(
    DownloadCase { "DownloadAttribute", R"(download="notes.txt" href="/files/notes")", Start::Click, "notes.txt",
        Answer::Save, Confirm::NotAsked, { { "notes.txt", NOTES } } },
    DownloadCase { "AttachmentHeader", R"(href="/files/report")", Start::Click, "report.csv",
        Answer::Save, Confirm::NotAsked, { { "report.csv", REPORT } } },
    DownloadCase { "ScriptWithoutGesture", R"(download="notes.txt" href="/files/notes")", Start::Script, "notes.txt",
        Answer::Save, Confirm::NotAsked, { { "notes.txt", NOTES } } },
    DownloadCase { "NameClimbingOut", R"(href="/files/climbing")", Start::Click, "escape.txt",
        Answer::Save, Confirm::NotAsked, { { "escape.txt", NOTES } } },
    DownloadCase { "LeadingDot", R"(href="/files/hidden")", Start::Click, "bashrc",
        Answer::Save, Confirm::NotAsked, { { "bashrc", "echo pwned\n" } } },
    DownloadCase { "ExistingFileKept", R"(href="/files/existing")", Start::Click, "existing.txt",
        Answer::Save, Confirm::Keep, {}, { { "existing.txt", "the user's" } } },
    DownloadCase { "ExistingFileReplaced", R"(href="/files/existing")", Start::Click, "existing.txt",
        Answer::Save, Confirm::Replace, { { "existing.txt", "from the page" } }, { { "existing.txt", "the user's" } } },
    DownloadCase { "ExistingEmptyFolder", R"(href="/files/folder")", Start::Click, "folder (2).txt",
        Answer::Save, Confirm::NotAsked, { { "folder (2).txt", NOTES } }, {}, true },
    DownloadCase { "Cancelled", R"(href="/files/report")", Start::Click, "report.csv", Answer::Cancel, Confirm::NotAsked, {} },
    DownloadCase { "CutHalfWay", R"(href="/files/cut")", Start::Click, "big.bin", Answer::Save, Confirm::NotAsked, {} },
    DownloadCase { "FromARefusedOrigin", R"(href="{refused}/files/report")", Start::Click, "", Answer::Save, Confirm::NotAsked, {} }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
