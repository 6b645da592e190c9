// The open-file request and its reply: the body a JSON parser reads back as {"file": path},
// absent only for a path that is not UTF-8; the album id is the reply's "id" string.
#include "check.hpp"
#include "utf8.hpp"
#include "intake/document_opening.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string path = input.ConsumeRandomLengthString(256);
    const std::string reply = input.ConsumeRemainingBytesAsString();

    const std::optional<std::string> body = vellumo::openFileBody(path);
    const bool utf8 = isUtf8(path);
    FUZZ_CHECK(body.has_value() == utf8);
    if (body) {
        const auto json = nlohmann::json::parse(*body, nullptr, false);
        FUZZ_CHECK(json.is_object() && json.size() == 1 && json.contains("file"));
        FUZZ_CHECK(json["file"].is_string() && json["file"].get<std::string>() == path);
        FUZZ_CHECK(body->find('\n') == std::string::npos);
    }

    const std::optional<std::string> id = vellumo::albumIdFromReply(reply);
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    const bool hasId = json.is_object() && json.contains("id") && json["id"].is_string();
    FUZZ_CHECK(id.has_value() == hasId);
    if (id) FUZZ_CHECK(*id == json["id"].get<std::string>());

    // Routing: a sequence file whatever the letter case of its suffix.
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    FUZZ_CHECK(vellumo::isSequenceFile(path) == lower.ends_with(".vlseq"));
    return 0;
}
