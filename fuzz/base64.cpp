// Base64 of any bytes: the standard alphabet and padding, and a second decoder reads back the
// same bytes.
#include "base64.hpp"
#include "check.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The inverse of the Base64 alphabet. "=" also gives -1, so decode rejects padding anywhere it has
// not already counted it.
int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: whole quads, "=" only at the end, and unused bits zero.
bool decode(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = (text[i + 3] == '=') + (text[i + 2] == '=');
        if (pad > 0 && !last) return false;
        if (text[i + 2] == '=' && text[i + 3] != '=') return false;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = valueOf(text[i + k]);
            if (d < 0) return false;
            // The four digits fill 24 bits from the top, at shifts 18, 12, 6 and 0. "TWE=" has
            // digits 19, 22 and 4, giving 0x4D6100: bytes 4D and 61, with the unused low byte zero
            // as the checks below demand.
            v |= std::uint32_t(d) << (18 - 6 * k);
        }
        bytes.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) bytes.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) bytes.push_back(static_cast<unsigned char>(v));
        if (pad == 2 && (v & 0xFFFF) != 0) return false;
        if (pad == 1 && (v & 0xFF) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vudazuva::base64({data, size});
    // Each started group of three bytes takes four characters: 0 bytes give 0, 1 gives 4 and 4
    // give 8.
    FUZZ_CHECK(text.size() == (size + 2) / 3 * 4);
    std::vector<unsigned char> back;
    FUZZ_CHECK(decode(text, back));
    FUZZ_CHECK(back == std::vector<unsigned char>(data, data + size));
    return 0;
}
