#pragma once
// Documents the desktop asks the application to open: routing, the open-file request, its reply.

#include <optional>
#include <string>
#include <string_view>

namespace vellumo {

// Lower-cased, the path ends in ".vlseq".
bool isSequenceFile(std::string_view path);

// The open-file request's body: the compact object {"file": path}. Absent for a path that is
// not UTF-8, which JSON text cannot hold exactly.
std::optional<std::string> openFileBody(std::string_view path);

// The album the server names: the reply's "id" when it is a string.
std::optional<std::string> albumIdFromReply(std::string_view body);

}  // namespace vellumo
