#pragma once

// The client's window as Builder::run makes it, for a benchmark that
// drives it from inside: a fresh page-call key, the built-in context, the
// GTK shell and its windows.

#include "context.hpp"
#include "runtime/random.hpp"
#include "shell/gtk/gtk_app.hpp"

#include <cstdio>
#include <memory>

namespace mirtelo::bench {

// Nothing when the client cannot start; the reason is on stderr.
inline std::unique_ptr<shell::gtk::GtkApp> start_client()
{
    shell::PageCallKey key {};
    if (!runtime::fill_random(key)) {
        std::fprintf(stderr, "no page-call key\n");
        return nullptr;
    }
    auto context = make_context();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().message.c_str());
        return nullptr;
    }
    auto app = shell::gtk::GtkApp::create(std::move(context).value(), key, {});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().message.c_str());
        return nullptr;
    }
    if (auto created = (*app)->create_windows(); !created) {
        std::fprintf(stderr, "%s\n", created.error().message.c_str());
        return nullptr;
    }
    return std::move(app).value();
}

}
