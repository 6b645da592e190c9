#pragma once
// Send ids and album ids from links keep only their letters and numbers (a send id its "-"
// too), one user-perceived character at a time, so accented and non-Latin ones stay.

#include <string>
#include <string_view>

namespace vellumo {

// Letters, numbers and "-": the name of a file in the send folder, without its ".vlseq".
std::string cleanSendId(std::string_view raw);
// Letters and numbers.
std::string cleanAlbumId(std::string_view raw);

}  // namespace vellumo
