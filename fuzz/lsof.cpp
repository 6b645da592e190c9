// The list-open-files tool's terse output: the ids are exactly the lines that are a positive
// decimal int with blanks around, in order.
#include "check.hpp"
#include "server/stale_server.hpp"

#include <climits>
#include <cstdint>
#include <glib.h>
#include <string>
#include <vector>

namespace {

std::vector<int> oracle(const std::string& text) {
    std::vector<int> ids;
    // Ill-formed UTF-8 anywhere voids the whole text, not just its own line. Given an explicit
    // length, GLib also refuses a NUL byte.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return ids;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t a = 0, b = line.size();
        while (a < b && (line[a] == ' ' || line[a] == '\t')) ++a;
        while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t')) --b;
        bool digits = a < b;
        long long value = 0;
        // Digits stop accumulating once value passes INT_MAX, so a long run cannot overflow: value
        // is then at most 21474836479, already enough for the range test to drop it. Later
        // characters are still checked as digits.
        for (std::size_t i = a; i < b && digits; ++i) {
            if (line[i] < '0' || line[i] > '9') digits = false;
            else if (value <= INT_MAX) value = value * 10 + (line[i] - '0');
        }
        // Leading zeros are accepted: "007" gives 7, while "0" and a blank line give nothing.
        if (digits && value > 0 && value <= INT_MAX) ids.push_back(static_cast<int>(value));
        // Text after the last newline is read as a line before the loop ends.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<int> ids = vellumo::parseListenerIds(text);
    FUZZ_CHECK(ids == oracle(text));
    for (int id : ids) FUZZ_CHECK(id > 0);
    return 0;
}
