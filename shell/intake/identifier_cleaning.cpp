#include "intake/identifier_cleaning.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace vellumo {
namespace {

bool isLetterOrNumber(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A kept character may carry other code points along (a prepended letter joins the character
// after it): one that carries ASCII other than letters and digits ("/", ".", "&", "#") is
// dropped, so a cleaned id is always one file name and one query value.
bool carriesAsciiPunctuation(const icu::UnicodeString& text, int32_t start, int32_t end) {
    for (int32_t i = start; i < end;) {
        const UChar32 c = text.char32At(i);
        if (c < 0x80 && !u_isalnum(c)) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

std::string clean(std::string_view raw, bool keepHyphen) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Converting with no substitute fails on ill-formed UTF-8: such an id keeps nothing.
    u_strFromUTF8(nullptr, 0, &length, raw.data(), static_cast<int32_t>(raw.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));

    status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return {};
    characters->setText(text);

    icu::UnicodeString kept;
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        const UChar32 first = text.char32At(start);
        const bool hyphen = keepHyphen && first == u'-' && end - start == 1;
        if (hyphen || (isLetterOrNumber(first) && !carriesAsciiPunctuation(text, start, end)))
            kept.append(text, start, end - start);
    }
    std::string result;
    kept.toUTF8String(result);
    return result;
}

}  // namespace

std::string cleanSendId(std::string_view raw) { return clean(raw, true); }
std::string cleanAlbumId(std::string_view raw) { return clean(raw, false); }

}  // namespace vellumo
