/*
 * Holds a starting download back until the user has picked a place for it, then gives the engine
 * either that path or a cancel. The event handler first puts the page's and the download's
 * addresses to the navigation filter, then takes a deferral and posts a task. That task runs the
 * modal save dialog and completes the deferral. It may outlive the object that posted it, so both
 * share the m_alive flag, which the destructor clears.
 */
#include "downloads_win32.hpp"

#include "download_name.hpp"
#include "error_page.hpp"
#include "runtime/win32_text.hpp"

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string_view>

namespace mirtelo::shell::win32 {

namespace {

using runtime::narrow;
using runtime::widen;

constexpr unsigned MAX_NUMBERED_NAMES = 100;

// The last component of a path the engine proposes; the engine names the
// file after the server's or the page's suggestion.
std::wstring last_component(std::wstring const& path)
{
    auto const slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool is_folder(std::wstring const& path)
{
    DWORD const attributes = GetFileAttributesW(path.c_str());
    // A failed lookup returns all bits set, the directory bit included, so it is ruled out first;
    // otherwise a missing path would pass as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}

std::unique_ptr<Downloads> Downloads::attach(ICoreWebView2* core, HWND window,
    std::shared_ptr<NavigationFilter const> navigation_filter, Post post)
{
    if (!core)
        return nullptr;
    // The caller's pointer is borrowed: the reference added here is the one that adopt takes over
    // and held later releases.
    ComPtr<ICoreWebView2> held;
    core->AddRef();
    held = ComPtr<ICoreWebView2>::adopt(core);
    auto core4 = held.query<ICoreWebView2_4>(IID_ICoreWebView2_4);
    if (!core4)
        return nullptr;
    std::unique_ptr<Downloads> downloads(new Downloads(std::move(core4), window, std::move(navigation_filter), std::move(post)));
    // The handler keeps a bare pointer to the object, which stays put on the heap when the
    // unique_ptr moves. The destructor unregisters it by m_token, so it is not called on a dead
    // object.
    downloads->m_core->add_DownloadStarting(
        make_handler<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>(
            IID_ICoreWebView2DownloadStartingEventHandler, "a download's start",
            [self = downloads.get()](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) { self->on_download_starting(args); })
            .get(),
        &downloads->m_token);
    return downloads;
}

Downloads::Downloads(ComPtr<ICoreWebView2_4> core, HWND window, std::shared_ptr<NavigationFilter const> navigation_filter,
    Post post)
    : m_core(std::move(core))
    , m_window(window)
    , m_navigation_filter(std::move(navigation_filter))
    , m_post(std::move(post))
{
}

Downloads::~Downloads()
{
    *m_alive = false;
    if (m_core)
        m_core->remove_DownloadStarting(m_token);
}

std::optional<std::wstring> Downloads::default_folder()
{
    PWSTR path = nullptr;
    std::optional<std::wstring> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
        folder = path;
    CoTaskMemFree(path);
    return folder;
}

bool Downloads::admits(ICoreWebView2DownloadOperation* operation) const
{
    CoTaskString page;
    m_core->get_Source(page.put());
    CoTaskString source;
    if (FAILED(operation->get_Uri(source.put())))
        return false;
    return admits_download(m_navigation_filter.get(), narrow(page.text()), narrow(source.text()));
}

void Downloads::on_download_starting(ICoreWebView2DownloadStartingEventArgs* args)
{
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (FAILED(args->get_DownloadOperation(operation.put())) || !operation || !admits(operation.get())) {
        args->put_Cancel(TRUE);
        return;
    }

    CoTaskString proposed;
    args->get_ResultFilePath(proposed.put());
    auto const suggested = last_component(proposed.text());

    // The dialog waits for the user; the engine is told to wait too, and
    // the dialog is shown once this handler has returned.
    ComPtr<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.put())) || !deferral) {
        args->put_Cancel(TRUE);
        return;
    }
    args->AddRef();
    auto held_args = ComPtr<ICoreWebView2DownloadStartingEventArgs>::adopt(args);
    m_post([this, alive = m_alive, held_args, deferral, suggested] {
        // The flag is tested twice: the task may start after the object is gone, and the dialog
        // runs a message loop of its own in which the object may be destroyed before the user
        // answers.
        std::optional<std::wstring> chosen;
        if (*alive)
            chosen = ask_for_path(suggested);
        if (chosen && *alive) {
            // Replacing a file was agreed to in the dialog.
            held_args->put_ResultFilePath(chosen->c_str());
        } else {
            // Cancelled, or the window went while the dialog was open:
            // nothing is written.
            held_args->put_Cancel(TRUE);
        }
        // Both branches end here. The engine holds the download until the deferral completes, so
        // the path or the cancel has to be set before.
        deferral->Complete();
    });
}

std::optional<std::wstring> Downloads::ask_for_path(std::wstring const& suggested_name) const
{
    ComPtr<IFileSaveDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
            reinterpret_cast<void**>(dialog.put())))
        || !dialog)
        return std::nullopt;

    auto const folder = default_folder();
    auto const safe = safe_download_name(narrow(suggested_name));
    // Each candidate is built from safe, not from the one before, so numbers do not pile up: if
    // folders already have the plain name and number 2, number 3 is offered.
    auto name = safe;
    // A folder of that name can never be replaced by the file: offer the
    // next free name instead of one the dialog would refuse.
    for (unsigned n = 2; folder && n < MAX_NUMBERED_NAMES && is_folder(*folder + L"\\" + widen(name)); ++n)
        name = numbered_download_name(safe, n);

    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // The dialog's own defaults are kept and added to. Limiting the choice to the file system is
    // what lets the result be turned into a path below.
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR
        | FOS_NOREADONLYRETURN);
    dialog->SetTitle(widen(SAVE_DOWNLOAD_TITLE).c_str());
    dialog->SetFileName(widen(name).c_str());
    if (folder) {
        ComPtr<IShellItem> item;
        if (SUCCEEDED(SHCreateItemFromParsingName(folder->c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(item.put())))
            && item)
            dialog->SetFolder(item.get());
    }
    // Cancelling is reported as a failure too. This object may be gone once Show returns, so from
    // here on the code touches only locals.
    if (FAILED(dialog->Show(m_window)))
        return std::nullopt;

    ComPtr<IShellItem> result;
    if (FAILED(dialog->GetResult(result.put())) || !result)
        return std::nullopt;
    PWSTR path = nullptr;
    std::optional<std::wstring> chosen;
    if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path && *path)
        chosen = path;
    CoTaskMemFree(path);
    return chosen;
}

}
