/*
 * Answers the engine's permission and screen-capture requests from m_desk and puts those left to
 * the user in a task dialog. Each handler numbers its request and hands the desk's verdict to
 * answer, which replies at once or parks the arguments and their deferral in m_waiting; a posted
 * task then runs ask_next, and the button pressed settles the waiting ids. page_left refuses what
 * still waits when a document commits, an engine process fails or the object is destroyed. The
 * dialog runs a message loop of its own, so ask_next checks m_alive and its OpenQuestion before it
 * touches the object again.
 */
#include "permissions_win32.hpp"

#include "runtime_check.hpp"
#include "runtime/win32_text.hpp"

#include <commctrl.h>

#include <string>

namespace mirtelo::shell::win32 {

namespace {

using runtime::narrow;
using runtime::widen;

// Kinds that runtimes newer than the client's SDK header send.
constexpr int KIND_MULTIPLE_AUTOMATIC_DOWNLOADS = 7;

// Both ids lie clear of the standard ones: a dialog closed with Escape yields IDCANCEL, which is
// 2, matches neither and so counts as a refusal.
constexpr int ALLOW_BUTTON = 100;
constexpr int REFUSE_BUTTON = 101;

WebPermissions kinds_of(COREWEBVIEW2_PERMISSION_KIND kind)
{
    // Switched on as a number, because a newer runtime can send kinds the header's enumeration
    // does not name. Unknown ones still go to the desk, as Other.
    switch (static_cast<int>(kind)) {
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
        return WebPermission::Microphone;
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
        return WebPermission::Camera;
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
        return WebPermission::Location;
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
        return WebPermission::Notifications;
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
        return WebPermission::ClipboardRead;
    case KIND_MULTIPLE_AUTOMATIC_DOWNLOADS:
        return WebPermission::AutomaticDownloads;
    default:
        return WebPermission::Other;
    }
}

// Keeps OpenQuestion::dialog in step with the real window, so that page_left can close it. data is
// the address of that field, and it is nulled on destruction so that no message is posted to a
// dead handle.
HRESULT CALLBACK on_question_notification(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) noexcept
{
    auto* open = reinterpret_cast<HWND*>(data);
    if (notification == TDN_CREATED)
        *open = dialog;
    else if (notification == TDN_DESTROYED)
        *open = nullptr;
    return S_OK;
}

}

std::unique_ptr<PagePermissions> PagePermissions::attach(ICoreWebView2* core, HWND window, Post post)
{
    if (!core)
        return nullptr;
    // adopt takes over a reference without adding one. The caller keeps its own, so the one handed
    // over is made here.
    core->AddRef();
    std::unique_ptr<PagePermissions> permissions(new PagePermissions(ComPtr<ICoreWebView2>::adopt(core), window, std::move(post)));
    auto* self = permissions.get();
    self->m_core->add_PermissionRequested(
        make_handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>(
            IID_ICoreWebView2PermissionRequestedEventHandler, "a page's permission request",
            [self](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) { self->on_permission_requested(args); })
            .get(),
        &self->m_requested);
    // Another document, or the end of the page's process: the page that
    // asked is gone.
    self->m_core->add_ContentLoading(
        make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
            IID_ICoreWebView2ContentLoadingEventHandler, "a document's commit, for permissions",
            [self](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) { self->page_left(); })
            .get(),
        &self->m_content_loading);
    self->m_core->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler, "a failed engine process, for permissions",
            [self](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) { self->page_left(); })
            .get(),
        &self->m_process_failed);
    // Where the runtime lacks this interface nothing is subscribed, and the destructor's same
    // query skips the removal.
    if (auto core27 = self->m_core.query<ICoreWebView2_27>(IID_ICoreWebView2_27)) {
        core27->add_ScreenCaptureStarting(
            make_handler<ICoreWebView2ScreenCaptureStartingEventHandler, ICoreWebView2*, ICoreWebView2ScreenCaptureStartingEventArgs*>(
                IID_ICoreWebView2ScreenCaptureStartingEventHandler, "a page's screen sharing",
                [self](ICoreWebView2*, ICoreWebView2ScreenCaptureStartingEventArgs* args) { self->on_screen_capture(args); })
                .get(),
            &self->m_screen_capture);
    }
    return permissions;
}

PagePermissions::PagePermissions(ComPtr<ICoreWebView2> core, HWND window, Post post)
    : m_core(std::move(core))
    , m_window(window)
    , m_post(std::move(post))
{
}

PagePermissions::~PagePermissions()
{
    *m_alive = false;
    // The handlers go before the waiting requests are refused, so that no new request can join
    // them meanwhile.
    if (m_core) {
        m_core->remove_PermissionRequested(m_requested);
        m_core->remove_ContentLoading(m_content_loading);
        m_core->remove_ProcessFailed(m_process_failed);
        if (auto core27 = m_core.query<ICoreWebView2_27>(IID_ICoreWebView2_27))
            core27->remove_ScreenCaptureStarting(m_screen_capture);
    }
    // Nobody is left to answer: a request nobody answers is refused.
    page_left();
}

// Args is deduced from the event's arguments alone: type_identity_t keeps decide out of the
// deduction, which lets callers pass a lambda without captures where a function pointer is
// expected.
template <typename Args>
void PagePermissions::answer(PermissionDesk::RequestId id, PermissionDesk::Verdict verdict, Args* args,
    std::type_identity_t<void (*)(Args*, bool)> decide)
{
    // The engine takes the answer as it stands when the handler returns,
    // unless it is deferred: one the user still owes is a refusal until then.
    decide(args, verdict == PermissionDesk::Verdict::Grant);
    if (verdict != PermissionDesk::Verdict::Wait)
        return;
    ComPtr<ICoreWebView2Deferral> deferral;
    args->GetDeferral(deferral.put());
    // The arguments are only lent for the handler's call; this reference keeps them alive until
    // settle runs decide on them.
    args->AddRef();
    auto held = ComPtr<Args>::adopt(args);
    wait_for_answer(id, std::move(deferral), [held, decide](bool granted) { decide(held.get(), granted); });
}

void PagePermissions::on_permission_requested(ICoreWebView2PermissionRequestedEventArgs* args)
{
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    CoTaskString uri;
    // A request that cannot be read is denied outright. Left unset, its state would bring up the
    // engine's own prompt.
    if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(uri.put()))) {
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        return;
    }
    // Ids count up and are not reused, so an id settled earlier can never name a later request in
    // m_waiting.
    auto const id = m_next_id++;
    answer(id, m_desk.request(id, kinds_of(kind), narrow(uri.text())), args,
        [](ICoreWebView2PermissionRequestedEventArgs* held, bool granted) {
            held->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
        });
}

void PagePermissions::on_screen_capture(ICoreWebView2ScreenCaptureStartingEventArgs* args)
{
    // The page that asks is the frame's; a frame that cannot say is nobody
    // the table knows.
    std::string page;
    ComPtr<ICoreWebView2FrameInfo> frame;
    if (SUCCEEDED(args->get_OriginalSourceFrameInfo(frame.put())) && frame) {
        CoTaskString source;
        if (SUCCEEDED(frame->get_Source(source.put())))
            page = narrow(source.text());
    }
    // Answered here for every frame: the runtime asks nobody else.
    args->put_Handled(TRUE);
    auto const id = m_next_id++;
    // The event asks whether to cancel, so the answer is turned round: granted means Cancel is
    // FALSE.
    answer(id, m_desk.request(id, WebPermission::ScreenSharing, page), args,
        [](ICoreWebView2ScreenCaptureStartingEventArgs* held, bool granted) { held->put_Cancel(granted ? FALSE : TRUE); });
}

void PagePermissions::wait_for_answer(PermissionDesk::RequestId id, ComPtr<ICoreWebView2Deferral> deferral,
    std::function<void(bool)> decide)
{
    // Without a deferral the engine takes the refusal answer has just set. This id never entered
    // m_waiting, so settle passes over it.
    if (!deferral) {
        for (auto refused : m_desk.page_left())
            settle(refused, false);
        return;
    }
    // Stored before the task is posted, so that the entry is there by the time an answer can come.
    m_waiting.emplace(id, Waiting { std::move(decide), std::move(deferral) });
    // Shown once this handler has returned: the dialog's own message loop
    // must not run inside the engine's call.
    m_post([this, alive = m_alive] {
        if (*alive)
            ask_next();
    });
}

void PagePermissions::settle(PermissionDesk::RequestId id, bool granted)
{
    // Settling an id twice does nothing the second time, which lets an answer and page_left both
    // name it.
    auto found = m_waiting.find(id);
    if (found == m_waiting.end())
        return;
    // Taken out of the map before anything is called, so that a call back into this object finds
    // the request already gone.
    auto waiting = std::move(found->second);
    m_waiting.erase(found);
    // decide must come before Complete, because the engine reads the arguments when the deferral
    // completes.
    waiting.decide(granted);
    waiting.deferral->Complete();
}

void PagePermissions::ask_next()
{
    auto question = m_desk.question_to_show();
    if (!question)
        return;
    auto function = task_dialog_indirect();
    if (!function) {
        // No way to ask: nobody agreed.
        for (auto const& settled : m_desk.answered(PermissionAnswer::Refuse))
            settle(settled.id, settled.granted);
        return;
    }

    wchar_t title[256] {};
    GetWindowTextW(m_window, title, static_cast<int>(std::size(title)));
    // The dialog's configuration holds bare pointers into these strings, so they have to live
    // until the call returns.
    auto const text = widen(question->text);
    auto const allow = widen(PERMISSION_ALLOW);
    auto const refuse = widen(PERMISSION_REFUSE);
    TASKDIALOG_BUTTON const buttons[] = { { ALLOW_BUTTON, allow.c_str() }, { REFUSE_BUTTON, refuse.c_str() } };
    // Held here as well as in m_question: page_left or the destructor may drop the member while
    // the dialog is open, and the callback still writes to its dialog field.
    auto open = std::make_shared<OpenQuestion>();
    m_question = open;

    TASKDIALOGCONFIG config {};
    config.cbSize = sizeof config;
    config.hwndParent = m_window;
    config.hInstance = GetModuleHandleW(nullptr);
    // Closing the question is an answer too: "Não permitir".
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = title;
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszMainInstruction = text.c_str();
    config.cButtons = static_cast<UINT>(std::size(buttons));
    config.pButtons = buttons;
    // A reflexive Return gives nothing away.
    config.nDefaultButton = REFUSE_BUTTON;
    config.pfCallback = on_question_notification;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&open->dialog);

    int button = 0;
    // A copy on the stack, since the object and its m_alive may be gone when the dialog returns.
    auto alive = m_alive;
    // Blocks until the dialog closes but dispatches messages meanwhile, so page_left and even the
    // destructor can run inside this call.
    HRESULT const shown = function(&config, &button, nullptr, nullptr);
    // The window may have gone, or the page moved on, while it was open.
    if (!*alive || open->withdrawn)
        return;
    m_question.reset();
    // Only a dialog that worked and ended on the allow button grants. button starts at 0, so a
    // failed dialog refuses too.
    auto const answer = SUCCEEDED(shown) && button == ALLOW_BUTTON ? PermissionAnswer::Allow : PermissionAnswer::Refuse;
    // One answer can settle several requests; the desk says which, and with what result.
    for (auto const& settled : m_desk.answered(answer))
        settle(settled.id, settled.granted);
    // Goes on to the next question, if any; the chain ends when the desk has none to show.
    ask_next();
}

void PagePermissions::page_left()
{
    if (m_question) {
        // Marks the result as void before the dialog ends. Otherwise its cancellation would come
        // back to ask_next as the user's refusal and be given to the desk after the page has
        // changed.
        m_question->withdrawn = true;
        if (m_question->dialog)
            PostMessageW(m_question->dialog, WM_CLOSE, 0, 0);
        m_question.reset();
    }
    for (auto id : m_desk.page_left())
        settle(id, false);
}

}
