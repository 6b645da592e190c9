// The object is assembled by hand because two rules of its form are not nlohmann's: a float
// held by nlohmann::json prints as the double it widens to (0.12f as 0.11999999731779099),
// and nlohmann never escapes the solidus. The escaping of string contents, with its UTF-8
// checks, is nlohmann's; numbers come from std::to_chars on the float itself.
#include "encoder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vudazuva {
namespace {

bool allFinite(const Out& out) {
    const auto finite = [](float v) { return std::isfinite(v); };
    for (const auto& [id, confidence] : out.labels) {
        if (!finite(confidence)) return false;
    }
    for (const auto& box : out.faces) {
        if (!std::all_of(box.begin(), box.end(), finite)) return false;
    }
    return !out.subject || std::all_of(out.subject->begin(), out.subject->end(), finite);
}

void appendKey(std::string& s, std::string_view key) {
    s += jsonString(key);
    s += ':';
}

void appendBox(std::string& s, const Box& box) {
    s += '[';
    for (std::size_t i = 0; i < box.size(); ++i) {
        if (i > 0) s += ',';
        s += jsonNumber(box[i]);
    }
    s += ']';
}

}  // namespace

std::string jsonString(std::string_view text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A '/' never needs escaping, so nlohmann leaves it alone; every one in `quoted` is content.
    std::string s;
    s.reserve(quoted.size() + 8);
    for (char c : quoted) {
        if (c == '/') s += '\\';
        s += c;
    }
    return s;
}

std::string jsonNumber(float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<std::string> Encoder::encode(const Out& out) const {
    if (!allFinite(out)) return std::nullopt;

    std::string s = "{";
    appendKey(s, CodingKeys::file);
    s += jsonString(out.file);

    s += ',';
    appendKey(s, CodingKeys::labels);
    s += '{';
    bool first = true;
    for (const auto& [identifier, confidence] : out.labels) {
        if (!first) s += ',';
        first = false;
        appendKey(s, identifier);
        s += jsonNumber(confidence);
    }
    s += '}';

    s += ',';
    appendKey(s, CodingKeys::faces);
    s += '[';
    for (std::size_t i = 0; i < out.faces.size(); ++i) {
        if (i > 0) s += ',';
        appendBox(s, out.faces[i]);
    }
    s += ']';

    if (out.subject) {
        s += ',';
        appendKey(s, CodingKeys::subject);
        appendBox(s, *out.subject);
    }
    if (out.print) {
        s += ',';
        appendKey(s, CodingKeys::print);
        s += jsonString(*out.print);
    }
    if (out.error) {
        s += ',';
        appendKey(s, CodingKeys::error);
        s += jsonString(*out.error);
    }
    s += '}';
    return s;
}

}  // namespace vudazuva
