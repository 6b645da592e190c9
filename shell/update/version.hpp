#pragma once
// Comparing the dotted version strings of the update feed and the bundle.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellumo {

// The numbers of `version`, split at every "." with empty pieces dropped. A piece counts as its
// value when it is an optional sign and ASCII digits that fit in 64 signed bits, and as 0 otherwise.
std::vector<std::int64_t> versionNumbers(std::string_view version);

// Whether `version` is newer than `than`: the first differing number decides, a missing number
// counts as 0, and equal versions are not newer. Pure: no state, no failure.
bool isNewer(std::string_view version, std::string_view than);

}  // namespace vellumo
