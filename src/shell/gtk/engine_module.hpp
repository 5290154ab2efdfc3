#pragma once

// The web engine's half of the GTK backend, as the executable reaches it.
//
// Loading WebKitGTK and the hundred libraries under it, which are bound in
// full when they load, cost the client more before its first frame than
// everything else it does (bench/README.md). The executable therefore links
// only GTK: it opens the display and draws the window's first frame
// (first_frame.hpp), and only then loads the engine module, a shared object
// installed with it, which starts the engine in that window and runs the
// event loop. Tests and benchmarks link the same code statically and call
// start_engine_module() directly.

#include "color_scheme_gtk.hpp"
#include "first_frame.hpp"
#include "shell/shell.hpp"

#include <memory>

namespace mirtelo::shell::gtk {

// What the executable hands over once the first frame is on screen.
struct EngineStart {
    AppContext context;
    PageCallKey page_call_key {};
    std::shared_ptr<PageLoadHook const> page_load_hook;
    std::shared_ptr<NavigationFilter const> navigation_filter;
    std::shared_ptr<UserNavigationPolicy const> user_navigation_policy;
    std::unique_ptr<FirstFrame> frame;
    // Started before the first frame, so that its answer is in when the
    // first page of the service loads.
    std::unique_ptr<ColorSchemeFollower> color_scheme;
    // The calling thread's name for fatal reports: the module carries its
    // own copy of the runtime, whose record of names starts empty.
    std::string thread_name;
};

// The running application as the executable sees it.
class EngineApp {
public:
    virtual ~EngineApp() = default;
    // The main window, or nothing once it has been closed.
    virtual GtkWindow* main_window() const = 0;
    // Runs the GTK main loop until the last window is closed; returns the
    // loop's exit code.
    virtual int run_event_loop() = 0;
};

// Starts the engine in the window of the first frame: web context, view,
// page channel, downloads, and the load of the start address. An error is
// a window or web view that could not be created.
using StartEngine = Result<std::unique_ptr<EngineApp>> (*)(EngineStart&&);

// The module's one exported symbol, a StartEngine.
inline constexpr char const* ENGINE_MODULE_ENTRY = "mirtelo_start_engine";

// The module's file name, and its folder relative to the executable's.
inline constexpr char const* ENGINE_MODULE_FILE = "mirtelo-engine.so";

Result<std::unique_ptr<EngineApp>> start_engine_module(EngineStart&& start);

// The module loaded; it stays loaded for the life of the process.
struct EngineModule {
    StartEngine start { nullptr };
};

// Loads the module installed with this executable and finds its entry. A
// module that is missing or cannot be loaded is a broken installation.
Result<EngineModule> load_engine_module();

}
