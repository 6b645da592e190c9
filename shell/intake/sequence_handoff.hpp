#pragma once
// Handing a sequence file's path to the page's hook.

#include <optional>
#include <string>
#include <string_view>

namespace vellumo {

// "window.vlReceive && window.vlReceive(" + the JSON array of the path + "[0])". Absent for a
// path that is not UTF-8.
std::optional<std::string> handOffScript(std::string_view path);

}  // namespace vellumo
