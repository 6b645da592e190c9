#pragma once
// What one launch's command line asks of the windowed application: documents to open and links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::platform {

struct LaunchRequests {
    std::vector<std::string> files;  // absolute paths, in argument order
    std::vector<std::string> urls;   // in argument order
    bool operator==(const LaunchRequests&) const = default;
};

// An argument with a URL scheme other than file: is a link; a file: URI or a path (relative to
// `workingFolder`) is a document; options and anything else starting with "-" are ignored.
LaunchRequests launchRequestsFor(const std::vector<std::string>& arguments, std::string_view workingFolder);

// The local path a file: URI names, percent escapes decoded; absent for any other address.
std::optional<std::string> pathOfFileURI(const char* uri);

}  // namespace vellumo::platform
