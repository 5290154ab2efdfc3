// Writes out what the built-in content origin answers for each request path
// given on the command line, so that a browser test can serve the start page
// and its logo as exactly the bytes and types the shell would hand the web
// view, rather than the files in ui/.
//
//   mirtelo_dump_assets OUT_DIR REQUEST_PATH...
//
// OUT_DIR receives one body file per answered path and manifest.json, which
// lists for every request path the asset key that answered it, its MIME type
// and its body file (or a null key when nothing answers). A damaged asset
// ends the run with an error, so a test never serves a partial page.

#include "assets.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool write_file(std::filesystem::path const& path, mirtelo::Bytes const& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return !file.fail();
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " OUT_DIR REQUEST_PATH...\n";
        return 2;
    }
    std::filesystem::path out_dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) {
        std::cerr << "cannot create " << out_dir << ": " << ec.message() << "\n";
        return 1;
    }

    auto store = mirtelo::AssetStore::built_in();
    std::string manifest = "[\n";
    for (int i = 2; i < argc; ++i) {
        std::string_view request_path = argv[i];
        auto served = store.resolve(request_path);
        if (!served) {
            std::cerr << "request path \"" << request_path << "\": " << served.error().message << "\n";
            return 1;
        }
        manifest += "  {\"request_path\": " + json_string(request_path);
        if (auto const& asset = served.value()) {
            auto body = "body-" + std::to_string(i - 2);
            if (!write_file(out_dir / body, asset->content)) {
                std::cerr << "cannot write " << (out_dir / body) << "\n";
                return 1;
            }
            manifest += ", \"key\": " + json_string(asset->key)
                + ", \"mime_type\": " + json_string(asset->mime_type)
                + ", \"body\": " + json_string(body)
                + ", \"size\": " + std::to_string(asset->content.size()) + "}";
        } else {
            manifest += ", \"key\": null}";
        }
        manifest += i + 1 < argc ? ",\n" : "\n";
    }
    manifest += "]\n";

    std::ofstream file(out_dir / "manifest.json", std::ios::trunc);
    file << manifest;
    file.close();
    if (file.fail()) {
        std::cerr << "cannot write " << (out_dir / "manifest.json") << "\n";
        return 1;
    }
    return 0;
}
