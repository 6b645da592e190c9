// The hand-off script: evaluated as JavaScript it passes exactly the path to the page's hook.
// The script's one form is read here by a small evaluator of that form (the call, an array
// of one string literal, [0]); any other text fails the property. It is plain ASCII, so no
// line terminator or "</script>" of the path survives into it.
#include "check.hpp"
#include "utf8.hpp"
#include "intake/sequence_handoff.hpp"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A JavaScript double-quoted string literal from `at` to its closing quote, as UTF-16 code
// units; `at` ends after the quote.
std::optional<std::u16string> stringLiteral(const std::string& text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::u16string units;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return units;
        }
        if (c == '\n' || c == '\r') return std::nullopt;
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // the script is ASCII
        if (c != '\\') {
            units += static_cast<char16_t>(c);
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        switch (const char e = text[at]) {
        case 'b': units += u'\b'; break;
        case 'f': units += u'\f'; break;
        case 'n': units += u'\n'; break;
        case 'r': units += u'\r'; break;
        case 't': units += u'\t'; break;
        case 'v': units += u'\v'; break;
        case 'u': {
            if (at + 4 >= text.size()) return std::nullopt;
            int v = 0;
            for (int k = 1; k <= 4; ++k) {
                const int d = hexValue(text[at + k]);
                if (d < 0) return std::nullopt;
                v = v * 16 + d;
            }
            units += static_cast<char16_t>(v);
            at += 4;
            break;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': case 'x':
            return std::nullopt;  // legacy octal and \x: never written, so not read here
        default: units += static_cast<char16_t>(e); break;  // \" \\ \/ and identity escapes
        }
    }
    return std::nullopt;
}

// The value the script passes, or nothing if it is not the expected form.
std::optional<std::string> evaluate(const std::string& script) {
    constexpr std::string_view head = "window.vlReceive && window.vlReceive([";
    constexpr std::string_view tail = "][0])";
    if (!script.starts_with(head)) return std::nullopt;
    std::size_t at = head.size();
    auto units = stringLiteral(script, at);
    if (!units || script.substr(at) != tail) return std::nullopt;
    // UTF-16 to UTF-8 by hand: GLib's converter stops at a U+0000, which a path may hold here.
    std::string value;
    for (std::size_t i = 0; i < units->size(); ++i) {
        char32_t c = (*units)[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 && (*units)[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((*units)[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::nullopt;  // a lone surrogate
        }
        char buffer[6];
        const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
        value.append(buffer, static_cast<std::size_t>(n));
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> script = vellumo::handOffScript(path);
    const bool utf8 = isUtf8(path);
    FUZZ_CHECK(script.has_value() == utf8);
    if (!script) return 0;
    for (unsigned char c : *script) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    std::string lower = *script;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    FUZZ_CHECK(lower.find("</") == std::string::npos);
    const std::optional<std::string> value = evaluate(*script);
    FUZZ_CHECK(value && *value == path);
    return 0;
}
