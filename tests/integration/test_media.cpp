// The formats a web service uses, played by the real engine in the real
// window from a loopback server: an H.264 video with AAC sound and an AAC
// sound, each to its end. These need what the package recommends (the
// GStreamer decoders of gstreamer1.0-libav); Debian's base and good
// plug-ins alone say "" to both.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds the whole HTTP answer by hand. Content-Length is counted from the bytes read, so header
// and body agree whatever the clip's size. A file that cannot be opened still gives a 200 answer,
// with an empty body and length 0, and shows up only later, when playback fails.
HttpAnswer media_file(char const* name, char const* type)
{
    std::ifstream in(std::filesystem::path(MIRTELO_MEDIA_DIR) / name, std::ios::binary);
    std::string const body((std::istreambuf_iterator<char>(in)), {});
    return { "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body,
        false };
}

// Each media event becomes one string in the global array that the test reads back: "video
// playing", "sound ended", "video error 4", or "sound refused NotAllowedError" when play()
// rejects. The test matches these texts, so ids and event names must change in both places.
constexpr char const* PLAYER = R"html(<!doctype html><meta charset="utf-8"><title>player</title>
<style>button { display: block; width: 300px; height: 60px; }</style>
<button id="play">Tocar</button>
<video id="video" src="/clip.mp4" width="160" height="120"></video>
<audio id="sound" src="/sound.m4a"></audio>
<script>
window.events = [];
const media = [document.getElementById("video"), document.getElementById("sound")];
for (const element of media)
  for (const type of ["playing", "ended", "error"])
    element.addEventListener(type, () => events.push(element.id + " " + type + (element.error ? " " + element.error.code : "")));
// Played from the user's click, as the service plays what the user asks for.
document.getElementById("play").onclick = () => {
  for (const element of media)
    element.play().catch((error) => events.push(element.id + " refused " + error.name));
};
</script>)html";

TEST(MediaWindow, AnH264AndAacVideoAndAnAacSoundPlayToTheirEnd)
{
    LoopbackServer server;
    server.answer("/player", html_page(PLAYER));
    server.answer("/clip.mp4", media_file("clip.mp4", "video/mp4"));
    server.answer("/sound.m4a", media_file("sound.m4a", "audio/mp4"));

    auto harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
    ASSERT_TRUE(harness->settle_on_start_page(20s));
    auto const url = server.url(ADMITTED_LOOPBACK, "/player");
    // Counted before the load is asked for, so that the wait below looks only at loads from here
    // on.
    auto const from = harness->loads().size();
    webkit_web_view_load_uri(harness->view(), url.c_str());
    ASSERT_TRUE(harness->wait_for_load(shell::PageLoadEvent::Finished, url, 20s, from));

    auto const support = harness->call(R"js(
        const video = document.createElement("video");
        return [video.canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"'),
                video.canPlayType('audio/mp4; codecs="mp4a.40.2"')];)js");
    EXPECT_EQ(support, json({ "probably", "probably" })) << "the engine cannot play H.264 or AAC here";

    gtk_window_present(harness->window());
    ASSERT_TRUE(harness->click_element("play"));
    // Declared outside the lambda so that the last poll's answer is still there for the messages
    // and the error count below.
    json events;
    bool const both_ended = run_until([&] {
        // A call without an answer leaves a null value, which iterates as empty: neither end is
        // found and the polling goes on.
        events = harness->call("return events;", 5s).value_or(json());
        auto const has = [&](char const* event) { return std::find(events.begin(), events.end(), event) != events.end(); };
        return has("video ended") && has("sound ended");
    }, 30s);
    EXPECT_TRUE(both_ended) << events.dump();
    // Searches within the text, since these entries carry a code or an error name after the word;
    // the ends above are compared whole.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](json const& e) {
        auto const text = e.get<std::string>();
        return text.find("error") != std::string::npos || text.find("refused") != std::string::npos;
    }), 0) << events.dump();

    // Decoded, not only accepted: the picture's size and both lengths.
    auto const facts = harness->call(R"js(
        const video = document.getElementById("video");
        const sound = document.getElementById("sound");
        return [video.videoWidth, video.videoHeight, Math.round(video.duration), Math.round(sound.duration)];)js");
    // videoWidth and videoHeight come from the stream, not from the element's attributes. Rounding
    // lets a length such as 1.02 s count as 1, anything from 0.5 up to 1.5.
    EXPECT_EQ(facts, json({ 160, 120, 1, 1 }));
}

}
}
