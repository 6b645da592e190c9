#pragma once

#include <string>
#include <string_view>

namespace vellumo {

// The album page: "?p=" and the id resolved against the home address. An id that is already a
// valid query goes in unchanged; the characters that would not be (spaces, non-ASCII letters,
// "#", a stray "%") are percent-encoded so the address stays loadable and means the same id.
std::string albumPageAddress(std::string_view homeURL, std::string_view albumId);

}  // namespace vellumo
