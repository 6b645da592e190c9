/*
 * Compares two texts byte for byte first, and only when they differ by their NFC forms.
 */
#include "server/canonical_text.hpp"

#include <glib.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vellumo {

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto valid = [](std::string_view text) {
        return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    };
    // Conversion would turn malformed bytes into replacement characters, so two different broken
    // texts could come out equal.
    if (!valid(a) || !valid(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const auto normalized = [&](std::string_view text) {
        return nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    };
    const icu::UnicodeString left = normalized(a);
    const icu::UnicodeString right = normalized(b);
    // Both normalizations share one status, so this check covers a failure in either.
    return U_SUCCESS(status) && left == right;
}

}  // namespace vellumo
