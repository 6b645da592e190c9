#include "platform/launch_arguments.hpp"

#include <filesystem>
#include <glib.h>

namespace vellumo::platform {

std::optional<std::string> pathOfFileURI(const char* uri) {
    if (!uri || g_ascii_strncasecmp(uri, "file:", 5) != 0) return std::nullopt;
    char* path = g_filename_from_uri(uri, nullptr, nullptr);
    if (!path) return std::nullopt;
    std::string result(path);
    g_free(path);
    return result;
}

LaunchRequests launchRequestsFor(const std::vector<std::string>& arguments, std::string_view workingFolder) {
    LaunchRequests requests;
    for (const std::string& argument : arguments) {
        if (argument.empty() || argument.front() == '-') continue;
        // Not g_uri_peek_scheme: it interns every scheme it sees for the life of the process,
        // and the primary instance takes the arguments of every later launch.
        if (char* scheme = g_uri_parse_scheme(argument.c_str())) {
            const bool file = g_ascii_strcasecmp(scheme, "file") == 0;
            g_free(scheme);
            if (!file) {
                requests.urls.push_back(argument);
                continue;
            }
            if (auto path = pathOfFileURI(argument.c_str())) requests.files.push_back(std::move(*path));
            continue;
        }
        std::filesystem::path path(argument);
        if (path.is_relative()) path = std::filesystem::path(workingFolder) / path;
        requests.files.push_back(path.lexically_normal().string());
    }
    return requests;
}

}  // namespace vellumo::platform
