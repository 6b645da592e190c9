#pragma once

#include <string_view>

namespace vellumo {

// Equality of two UTF-8 texts under Unicode canonical equivalence (a precomposed letter equals
// its decomposed form); no trimming, no case folding. Invalid UTF-8 compares byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace vellumo
