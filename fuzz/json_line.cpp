// vudazuva's JSON line: one line that a JSON parser reads back as the same record (every
// float the same float, UTF-8 text the same text), or no line for a number JSON cannot hold.
#include "check.hpp"
#include "encoder.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

using vudazuva::Box;

// Serializing is what validates here: dump() in its default strict mode throws type_error on
// ill-formed bytes, and that exception becomes the false result.
bool isUtf8(const std::string& text) {
    // nlohmann's own check: a parse of the quoted text fails for ill-formed UTF-8.
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// The number is narrowed to float before comparing, so the printed decimal need not be the exact
// double. Zero needs the second test: 1e-60 narrows to 0 and would pass for 0, but as a double it
// is not 0. Minus zero and zero count as equal.
bool sameFloat(const nlohmann::json& number, float value) {
    return number.is_number() && number.get<float>() == value && (value != 0 || number.get<double>() == 0);
}

// The size is settled first, since indexing a const array past its end is undefined.
bool sameBox(const nlohmann::json& array, const Box& box) {
    if (!array.is_array() || array.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!sameFloat(array[i], box[i])) return false;
    }
    return true;
}

Box aBox(FuzzedDataProvider& input) {
    Box box;
    for (float& v : box) v = input.ConsumeBool() ? input.ConsumeProbability<float>() : input.ConsumeFloatingPoint<float>();
    return box;
}

// Ill-formed text cannot come back unchanged from valid JSON, so for it only the string type is
// required.
void checkText(const nlohmann::json& value, const std::string& text) {
    FUZZ_CHECK(value.is_string());
    if (isUtf8(text)) FUZZ_CHECK(value.get<std::string>() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    vudazuva::Out out;
    out.file = input.ConsumeRandomLengthString(128);
    const int labels = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < labels; ++i) {
        std::string name = input.ConsumeRandomLengthString(16);
        if (!isUtf8(name)) name = "label" + std::to_string(i);  // the model's names are UTF-8
        // A repeated name overwrites its earlier value, so out.labels can hold fewer entries than
        // were drawn; the size check below uses the container, not the count.
        out.labels[name] = input.ConsumeBool() ? input.ConsumeProbability<float>() : input.ConsumeFloatingPoint<float>();
    }
    const int faces = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < faces; ++i) out.faces.push_back(aBox(input));
    if (input.ConsumeBool()) out.subject = aBox(input);
    if (input.ConsumeBool()) out.print = input.ConsumeRandomLengthString(64);
    if (input.ConsumeBool()) out.error = input.ConsumeRemainingBytesAsString();

    const std::optional<std::string> line = vudazuva::Encoder().encode(out);
    bool finite = true;
    for (const auto& [name, v] : out.labels) finite = finite && std::isfinite(v);
    for (const auto& box : out.faces)
        for (float v : box) finite = finite && std::isfinite(v);
    if (out.subject)
        for (float v : *out.subject) finite = finite && std::isfinite(v);
    // Checked in both directions: a line for a record with a non-finite float fails, and so does a
    // refusal of a finite one.
    FUZZ_CHECK(line.has_value() == finite);
    if (!line) return 0;

    FUZZ_CHECK(line->find('\n') == std::string::npos && line->find('\r') == std::string::npos);
    // With exceptions off, a parse failure gives a discarded value, which the is_object check then
    // rejects.
    const auto json = nlohmann::json::parse(*line, nullptr, false);
    FUZZ_CHECK(json.is_object());
    checkText(json["file"], out.file);
    FUZZ_CHECK(json["labels"].is_object() && json["labels"].size() == out.labels.size());
    for (const auto& [name, v] : out.labels) FUZZ_CHECK(json["labels"].contains(name) && sameFloat(json["labels"][name], v));
    FUZZ_CHECK(json["faces"].is_array() && json["faces"].size() == out.faces.size());
    for (std::size_t i = 0; i < out.faces.size(); ++i) FUZZ_CHECK(sameBox(json["faces"][i], out.faces[i]));
    FUZZ_CHECK(json.contains("subject") == out.subject.has_value());
    if (out.subject) FUZZ_CHECK(sameBox(json["subject"], *out.subject));
    FUZZ_CHECK(json.contains("print") == out.print.has_value());
    if (out.print) checkText(json["print"], *out.print);
    FUZZ_CHECK(json.contains("error") == out.error.has_value());
    if (out.error) checkText(json["error"], *out.error);
    // Three keys are fixed and each optional that is set adds one, so subject and error without
    // print make 3 + 1 + 0 + 1 = 5. An extra key fails here.
    FUZZ_CHECK(json.size() == 3u + out.subject.has_value() + out.print.has_value() + out.error.has_value());
    // The solidus is always escaped.
    FUZZ_CHECK(line->find('/') == std::string::npos || line->find("\\/") != std::string::npos);
    // The check above is satisfied by one escaped slash; this walk tests the character before each
    // of them, and at > 0 covers a slash in first place.
    for (std::size_t at = line->find('/'); at != std::string::npos; at = line->find('/', at + 1))
        FUZZ_CHECK(at > 0 && (*line)[at - 1] == '\\');
    return 0;
}
