// The defaults file as anything may have left it: reading it never fails, a write keeps every
// other key as it was (or the unreadable file whole beside the new one), and what was written
// reads back the same. Saved frames read back only as a frame, and always come back on screen.
#include "check.hpp"
#include "utf8.hpp"
#include "platform/frame.hpp"
#include "platform/gtk/key_file_defaults.hpp"
#include "temp_folder.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

using vellumo::platform::Rect;

namespace {

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

// Every group's keys with their stored text, or nothing for a file GLib does not load. Read
// as GLib writes them back: its parser drops a hand-edited value's trailing blanks when the
// file is written again, which no write of ours can keep.
std::optional<Entries> entries(const std::filesystem::path& file) {
    GKeyFile* keys = g_key_file_new();
    std::optional<Entries> all;
    bool loaded = g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    if (loaded) {
        gsize length = 0;
        gchar* text = g_key_file_to_data(keys, &length, nullptr);
        g_key_file_unref(keys);
        keys = g_key_file_new();
        loaded = g_key_file_load_from_data(keys, text, length, G_KEY_FILE_KEEP_COMMENTS, nullptr);
        g_free(text);
    }
    if (loaded) {
        all.emplace();
        gchar** groups = g_key_file_get_groups(keys, nullptr);
        for (gchar** g = groups; *g; ++g) {
            gchar** names = g_key_file_get_keys(keys, *g, nullptr, nullptr);
            for (gchar** k = names; names && *k; ++k) {
                gchar* value = g_key_file_get_value(keys, *g, *k, nullptr);
                std::string text = value ? value : "";
                // GLib reads a "\r" before the line feed as part of a CRLF line end: a
                // hand-edited value's trailing ones go, one each time the file is written.
                while (!text.empty() && text.back() == '\r') text.pop_back();
                (*all)[{*g, *k}] = text;
                g_free(value);
            }
            g_strfreev(names);
        }
        g_strfreev(groups);
    }
    g_key_file_unref(keys);
    return all;
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string value = input.ConsumeRandomLengthString(64);
    const Rect written{input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>(),
                       input.ConsumeIntegral<int>()};
    const Rect area{input.ConsumeIntegralInRange(-5000, 5000), input.ConsumeIntegralInRange(-5000, 5000),
                    input.ConsumeIntegralInRange(1, 8000), input.ConsumeIntegralInRange(1, 8000)};
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::filesystem::path file = fuzzFolder() / "defaults.ini";
    std::filesystem::path aside = file;
    aside += ".unreadable";
    std::error_code ec;
    std::filesystem::remove(aside, ec);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const std::optional<Entries> before = entries(file);

    vellumo::platform::gtk::KeyFileDefaults defaults(file);
    (void)defaults.string("notifiedVersion");
    if (const auto frame = defaults.frame("main")) {
        FUZZ_CHECK(frame->width > 0 && frame->height > 0);
        FUZZ_CHECK(vellumo::platform::decodeFrame(vellumo::platform::encodeFrame(*frame)) == frame);
        const Rect placed = vellumo::platform::clampFrameToWorkAreas(*frame, {area}, {400, 300});
        const Rect inside = vellumo::platform::clampFrameToWorkAreas(*frame, {area}, {1, 1});
        FUZZ_CHECK(inside.x >= area.x && inside.y >= area.y);
        FUZZ_CHECK(std::int64_t{inside.x} + inside.width <= std::int64_t{area.x} + area.width);
        FUZZ_CHECK(std::int64_t{inside.y} + inside.height <= std::int64_t{area.y} + area.height);
        FUZZ_CHECK(placed.width >= 400 && placed.height >= 300);
    }

    // What the update check records: a JSON string (UTF-8) without control characters, which
    // the key file format cannot keep as they are (a U+0000 ends it, a leading form feed goes).
    if (!isUtf8(value)) value.clear();
    std::erase_if(value, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    defaults.setString("notifiedVersion", value);
    FUZZ_CHECK(defaults.string("notifiedVersion") == value);
    const std::optional<Entries> after = entries(file);
    FUZZ_CHECK(after.has_value());
    if (before) {
        for (const auto& [key, stored] : *before) {
            if (key == std::pair<std::string, std::string>{"Defaults", "notifiedVersion"}) continue;
            if (!after->contains(key) || after->at(key) != stored)
                std::fprintf(stderr, "[%s] %s: \"%s\" became \"%s\"\n", key.first.c_str(), key.second.c_str(),
                             stored.c_str(), after->contains(key) ? after->at(key).c_str() : "(gone)");
            FUZZ_CHECK(after->contains(key) && after->at(key) == stored);
        }
    } else {
        FUZZ_CHECK(contents(aside) == text);
    }

    defaults.setFrame("main", written);
    if (written.width > 0 && written.height > 0) FUZZ_CHECK(defaults.frame("main") == written);
    else FUZZ_CHECK(!defaults.frame("main"));
    FUZZ_CHECK(defaults.string("notifiedVersion") == value);
    return 0;
}
