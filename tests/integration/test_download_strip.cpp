// The download strip in the real window: a slow server on loopback sends
// large files a piece at a time, the user saves them through the real save
// dialog, and the test reads the strip as it changes: the name, how far the
// transfer has come, "Cancelar", then where the file went with "Abrir pasta"
// or that it failed, and the strip going away by itself. What "Abrir pasta"
// asks of the desktop is seen by a file manager of the test's own on a
// private session bus, or by a folder opener of its own where none answers.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "download_words.hpp"
#include "lib.hpp"
#include "shell/gtk/download_strip_gtk.hpp"
#include "shell/gtk/glib_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t LARGE = 4 * 1024 * 1024;

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// A file sent 64 KiB every 40 ms: about two and a half seconds for 4 MiB.
// `announced` is the length the server claims, if it claims one.
HttpAnswer slow_file(std::string_view name, std::optional<std::size_t> announced, std::size_t sent,
    std::chrono::milliseconds pause = 40ms)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += "Content-Disposition: attachment; filename=\"" + std::string(name) + "\"\r\n";
    if (announced)
        head += "Content-Length: " + std::to_string(*announced) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return { head, false, pattern(sent), 64 * 1024, pause };
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string describe(std::set<std::string> const& names)
{
    std::string text;
    for (auto const& name : names)
        text += " \"" + name + "\"";
    return text.empty() ? " nothing" : text;
}

std::vector<GtkWidget*> children_of(GtkWidget* widget)
{
    std::vector<GtkWidget*> children;
    if (!GTK_IS_CONTAINER(widget))
        return children;
    GList* list = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = list; item; item = item->next)
        children.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return children;
}

// One row of the strip as the user sees it: only what is shown counts.
struct ShownRow {
    std::string text;
    std::optional<double> fraction;
    std::string progress;
    std::vector<std::string> buttons;
    std::vector<GtkButton*> button_widgets;
};

struct ShownStrip {
    bool visible { false };
    std::vector<ShownRow> rows;
};

ShownStrip read_strip(WindowHarness& harness)
{
    ShownStrip shown;
    auto* strip = harness.app().download_strip()->widget();
    shown.visible = gtk_widget_is_drawable(strip);
    for (auto* part : children_of(strip)) {
        for (auto* box : children_of(part)) {
            ShownRow row;
            for (auto* widget : children_of(box)) {
                if (!gtk_widget_get_visible(widget))
                    continue;
                if (GTK_IS_LABEL(widget))
                    row.text = gtk_label_get_text(GTK_LABEL(widget));
                if (GTK_IS_PROGRESS_BAR(widget)) {
                    row.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
                    row.progress = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(widget));
                }
                if (GTK_IS_BUTTON(widget)) {
                    row.buttons.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
                    row.button_widgets.push_back(GTK_BUTTON(widget));
                }
            }
            shown.rows.push_back(std::move(row));
        }
    }
    return shown;
}

// A file manager of the test's own on the session bus: it records what it
// is asked to show.
struct FileManager {
    std::vector<std::vector<std::string>> shown;
    guint owner { 0 };
    guint object { 0 };
};

constexpr char const* FILE_MANAGER_INTERFACE = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)";

void on_file_manager_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& manager = *static_cast<FileManager*>(data);
    if (std::string_view(method) == "ShowItems") {
        GVariantIter* uris = nullptr;
        char const* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> items;
        char const* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            items.push_back(uri);
        g_variant_iter_free(uris);
        manager.shown.push_back(std::move(items));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

enum class Desktop { FileManagerOnBus, FolderOpenerOnly };

class DownloadStripWindow : public testing::Test {
protected:
    void SetUp() override
    {
        m_home = g_get_home_dir();
        m_downloads = make_download_folder();

        // A session bus of the test's own, before anything looks for one.
        // GLib clears DISPLAY as it starts the bus; the window needs it.
        std::string const display = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        g_setenv("DISPLAY", display.c_str(), TRUE);

        m_server.answer("/files/large", slow_file("large.bin", LARGE, LARGE));
        m_server.answer("/files/second", slow_file("second.bin", LARGE, LARGE));
        m_server.answer("/files/unsized", slow_file("unsized.bin", std::nullopt, LARGE / 2));
        m_server.answer("/files/cut", slow_file("cut.bin", LARGE, LARGE / 4));
        // Half a minute: still running after a question or two.
        m_server.answer("/files/long", slow_file("long.bin", LARGE, LARGE, 500ms));
        m_server.answer("/files", html_page("<!doctype html><title>files</title><style>a { display: block; font-size: 40px; }</style>"
                                            "<a id=\"large\" href=\"/files/large\">large</a>"
                                            "<a id=\"second\" href=\"/files/second\">second</a>"
                                            "<a id=\"unsized\" href=\"/files/unsized\">unsized</a>"
                                            "<a id=\"cut\" href=\"/files/cut\">cut</a>"
                                            "<a id=\"long\" href=\"/files/long\">long</a>"));

        m_harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard());
        auto const url = m_server.url(ADMITTED_LOOPBACK, "/files");
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s));
    }

    void TearDown() override
    {
        m_harness.reset();
        if (m_file_manager.owner)
            g_bus_unown_name(m_file_manager.owner);
        // The process's connection to the session bus, which the client
        // shares, would end the process as the bus goes away; whoever still
        // holds it lets go soon after.
        if (auto* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
        g_test_dbus_stop(m_bus);
        g_object_unref(m_bus);
    }

    void serve_file_manager()
    {
        GObjectPtrBus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        ASSERT_TRUE(bus);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(FILE_MANAGER_INTERFACE, nullptr);
        static GDBusInterfaceVTable const vtable { on_file_manager_call, nullptr, nullptr, {} };
        m_file_manager.object = g_dbus_connection_register_object(bus.get(), "/org/freedesktop/FileManager1",
            node->interfaces[0], &vtable, &m_file_manager, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        bool owned = false;
        m_file_manager.owner = g_bus_own_name_on_connection(bus.get(), "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, char const*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &owned, nullptr);
        ASSERT_TRUE(run_until([&] { return owned; }, 10s)) << "the test's file manager never got its name";
    }

    // Where no file manager answers, the desktop's handler for folders
    // opens the folder: here a recorder of the test's own.
    fs::path install_folder_opener()
    {
        auto const record = m_home / "opened-folders";
        auto const data = fs::path(g_get_user_data_dir());
        fs::create_directories(data / "applications");
        auto const script = m_home / "open-folder";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(data / "applications" / "test-folder-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
        std::ofstream(fs::path(g_get_user_config_dir()) / "mimeapps.list")
            << "[Default Applications]\ninode/directory=test-folder-opener.desktop\n";
        return record;
    }

    struct BusDeleter {
        void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
    };
    using GObjectPtrBus = std::unique_ptr<GDBusConnection, BusDeleter>;

    // Starts the download behind the link and saves it where the dialog offers.
    void save(std::string_view link)
    {
        // The dialog of an earlier download holds the pointer until it has
        // gone; a click before then reaches nothing.
        ASSERT_TRUE(run_until([] { return open_save_dialog() == nullptr; }, 10s)) << "an earlier dialog stayed";
        GtkFileChooser* dialog = nullptr;
        ASSERT_TRUE(m_harness->click_element(link)) << "could not click " << link;
        ASSERT_TRUE(run_until([&] { return (dialog = open_save_dialog()) != nullptr; }, 15s)) << "no save dialog for " << link;
        shell::gtk::GCharPtr offered;
        ASSERT_TRUE(run_until([&] { return (offered.reset(gtk_file_chooser_get_filename(dialog)), offered != nullptr); }, 10s));
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
    }

    bool wait_for_strip(std::function<bool(ShownStrip const&)> const& done, milliseconds timeout)
    {
        return run_until([&] { return done(read_strip(*m_harness)); }, timeout);
    }

    // What the strip shows while the transfer runs, every time it changes.
    std::vector<ShownRow> follow_until_done(std::size_t row = 0)
    {
        std::vector<ShownRow> seen;
        run_until([&] {
            auto const shown = read_strip(*m_harness);
            if (shown.rows.size() <= row)
                return false;
            if (seen.empty() || seen.back().progress != shown.rows[row].progress || seen.back().text != shown.rows[row].text)
                seen.push_back(shown.rows[row]);
            return !shown.rows[row].fraction.has_value();
        }, 60s);
        return seen;
    }

    fs::path m_home;
    fs::path m_downloads;
    GTestDBus* m_bus { nullptr };
    FileManager m_file_manager;
    LoopbackServer m_server;
    std::unique_ptr<WindowHarness> m_harness;
};

TEST_F(DownloadStripWindow, FollowsALargeDownloadToItsFolderAndGoes)
{
    serve_file_manager();
    save("large");
    auto const seen = follow_until_done();
    ASSERT_GE(seen.size(), 3u) << "the strip never showed the transfer under way";

    // Under way: the name, a bar that only moves forward, "Cancelar".
    auto const& first = seen.front();
    EXPECT_EQ(first.text, "large.bin");
    EXPECT_EQ(first.buttons, std::vector<std::string> { std::string(DOWNLOAD_CANCEL) });
    double last = 0;
    bool partway = false;
    for (auto it = seen.begin(); it != seen.end() - 1; ++it) {
        ASSERT_TRUE(it->fraction);
        if (it->progress.empty())
            continue;
        EXPECT_GE(*it->fraction, last);
        last = *it->fraction;
        partway = partway || (last > 0.05 && last < 0.95);
        EXPECT_TRUE(it->progress.ends_with(" de " + byte_count_text(LARGE))) << it->progress;
    }
    EXPECT_TRUE(partway) << "no progress between start and end was ever shown";

    // Done: where it went, and the way there.
    auto const& done = seen.back();
    EXPECT_EQ(done.text, download_done_text("large.bin", m_downloads.string()));
    ASSERT_EQ(done.buttons, std::vector<std::string> { std::string(DOWNLOAD_OPEN_FOLDER) });
    EXPECT_EQ(names_in(m_downloads), std::set<std::string> { "large.bin" }) << describe(names_in(m_downloads));
    EXPECT_EQ(fs::file_size(m_downloads / "large.bin"), LARGE);

    gtk_button_clicked(done.button_widgets[0]);
    ASSERT_TRUE(run_until([&] { return !m_file_manager.shown.empty(); }, 10s)) << "the file manager was never asked";
    shell::gtk::GCharPtr uri(g_filename_to_uri((m_downloads / "large.bin").c_str(), nullptr, nullptr));
    EXPECT_EQ(m_file_manager.shown.front(), std::vector<std::string> { uri.get() });

    // And then the strip closes by itself.
    EXPECT_TRUE(wait_for_strip([](ShownStrip const& s) { return !s.visible && s.rows.empty(); },
        shell::gtk::DOWNLOAD_ROW_LINGER + 20s)) << "the strip stayed";
}

TEST_F(DownloadStripWindow, OpensTheFolderWhereNoFileManagerAnswers)
{
    auto const record = install_folder_opener();
    save("unsized");
    auto const seen = follow_until_done();
    ASSERT_FALSE(seen.empty());
    // The server never said how large the file is: the bytes so far.
    auto const counted = std::find_if(seen.begin(), seen.end(), [](ShownRow const& row) { return !row.progress.empty(); });
    ASSERT_NE(counted, seen.end()) << "no bytes were ever counted";
    EXPECT_TRUE(counted->progress.ends_with(" recebidos")) << counted->progress;
    auto const& done = seen.back();
    EXPECT_EQ(done.text, download_done_text("unsized.bin", m_downloads.string()));
    ASSERT_EQ(done.buttons.size(), 1u);
    EXPECT_EQ(fs::file_size(m_downloads / "unsized.bin"), LARGE / 2);

    gtk_button_clicked(done.button_widgets[0]);
    shell::gtk::GCharPtr folder_uri(g_filename_to_uri(m_downloads.c_str(), nullptr, nullptr));
    std::string opened;
    EXPECT_TRUE(run_until([&] {
        std::ifstream in(record);
        std::getline(in, opened);
        return !opened.empty();
    }, 20s)) << "no folder was opened";
    // The opener gets a path or an address, as its desktop entry asks.
    EXPECT_TRUE(opened == folder_uri.get() || opened == m_downloads.string()) << opened;
}

TEST_F(DownloadStripWindow, CancelLeavesNothingBehind)
{
    save("large");
    ASSERT_TRUE(wait_for_strip([](ShownStrip const& s) {
        return s.visible && s.rows.size() == 1 && s.rows[0].fraction && *s.rows[0].fraction > 0.05;
    }, 30s)) << "the transfer never showed progress";
    auto const shown = read_strip(*m_harness);
    ASSERT_EQ(shown.rows[0].buttons, std::vector<std::string> { std::string(DOWNLOAD_CANCEL) });
    gtk_button_clicked(shown.rows[0].button_widgets[0]);

    EXPECT_TRUE(wait_for_strip([](ShownStrip const& s) { return !s.visible && s.rows.empty(); }, 10s))
        << "a cancelled download stayed in the strip";
    run_for(500ms);
    EXPECT_TRUE(names_in(m_downloads).empty()) << "left behind:" << describe(names_in(m_downloads));
}

TEST_F(DownloadStripWindow, SaysWhenATransferIsCutShort)
{
    save("cut");
    auto const seen = follow_until_done();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().text, download_failed_text("cut.bin"));
    EXPECT_TRUE(seen.back().buttons.empty());
    run_for(500ms);
    EXPECT_TRUE(names_in(m_downloads).empty()) << "left behind:" << describe(names_in(m_downloads));
}

TEST_F(DownloadStripWindow, ListsSeveralDownloadsTogether)
{
    save("large");
    save("second");
    ASSERT_TRUE(wait_for_strip([](ShownStrip const& s) {
        return s.rows.size() == 2 && s.rows[0].fraction && s.rows[1].fraction;
    }, 30s)) << "the two downloads were never listed together";
    auto const shown = read_strip(*m_harness);
    EXPECT_EQ(shown.rows[0].text, "large.bin");
    EXPECT_EQ(shown.rows[1].text, "second.bin");
    ASSERT_TRUE(wait_for_strip([](ShownStrip const& s) {
        return s.rows.size() == 2 && !s.rows[0].fraction && !s.rows[1].fraction;
    }, 60s));
    EXPECT_EQ(names_in(m_downloads), (std::set<std::string> { "large.bin", "second.bin" }));
}

GtkMessageDialog* open_question()
{
    auto* dialog = shown_window_of_type(GTK_TYPE_MESSAGE_DIALOG);
    return dialog ? GTK_MESSAGE_DIALOG(dialog) : nullptr;
}

TEST_F(DownloadStripWindow, ClosingTheWindowAsksFirst)
{
    save("long");
    ASSERT_TRUE(wait_for_strip([](ShownStrip const& s) { return s.rows.size() == 1 && s.rows[0].fraction; }, 30s));
    auto const question = close_during_downloads_question(1);

    // Keep downloading: the window stays.
    gtk_window_close(m_harness->window());
    GtkMessageDialog* asked = nullptr;
    ASSERT_TRUE(run_until([&] { return (asked = open_question()) != nullptr; }, 10s)) << "closing did not ask";
    shell::gtk::GCharPtr title;
    g_object_get(asked, "text", &title, nullptr);
    EXPECT_EQ(std::string(title.get()), question.title);
    gtk_dialog_response(GTK_DIALOG(asked), GTK_RESPONSE_CANCEL);
    run_for(500ms);
    ASSERT_NE(m_harness->window(), nullptr) << "the window closed although the user kept the download";

    // Close after all: the window goes and nothing is left behind.
    gtk_window_close(m_harness->window());
    ASSERT_TRUE(run_until([&] { return (asked = open_question()) != nullptr; }, 10s)) << "closing did not ask again";
    auto* close_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(asked), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(close_button, nullptr);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(close_button))), question.close);
    gtk_button_clicked(GTK_BUTTON(close_button));
    EXPECT_TRUE(run_until([&] { return m_harness->window() == nullptr; }, 15s)) << "the window stayed open";
    m_harness.reset();
    run_for(500ms);
    EXPECT_TRUE(names_in(m_downloads).empty()) << "left behind:" << describe(names_in(m_downloads));
}

}
}
