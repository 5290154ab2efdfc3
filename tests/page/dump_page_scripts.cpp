// Writes out, as JSON, the scripts the Windows shell gives every WebView2
// document and the one it runs when a document has committed, so that a
// browser test can run exactly those in Chromium, the engine WebView2 is
// built on:
//
//   mirtelo_dump_page_scripts KEY_HEX LAST_TOKEN
//
// {"document": [page side, relay], "tokens": {"1": ..., ..., "LAST_TOKEN": ...}}

#include "ipc.hpp"
#include "shell/scripts.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " KEY_HEX LAST_TOKEN\n";
        return 2;
    }
    namespace scripts = mirtelo::shell::scripts;
    auto const [page_calls, relay] = scripts::web_message_document_scripts(argv[1]);
    mirtelo::Json out { { "document", { page_calls, relay } }, { "tokens", mirtelo::Json::object() } };
    auto const last = std::strtoull(argv[2], nullptr, 10);
    for (std::uint64_t token = 1; token <= last; ++token)
        out["tokens"][std::to_string(token)] = scripts::web_message_page_token(token);
    std::cout << out.dump() << "\n";
    return 0;
}
