#pragma once
// Reading the list-open-files tool's terse output.

#include <string_view>
#include <vector>

namespace vellumo {

// One process id a line; blanks around an id are fine, anything else on a line drops it.
// Output that is not valid UTF-8 counts as empty; 0 is no process id.
std::vector<int> parseListenerIds(std::string_view output);

}  // namespace vellumo
