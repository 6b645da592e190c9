/*
 * Locates the resources from the running executable's path, or takes a given folder, and looks up
 * each key in the text of Info.json, which is loaded at the first question and kept.
 */
#include "platform/gtk/exe_bundle.hpp"

#include <fstream>
#include "platform/json_object.hpp"

namespace vellumo::platform::gtk {
namespace {

std::filesystem::path runningExecutable() {
    std::error_code ec;
    // On failure the path is empty and nothing is thrown.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

ExeBundle::ExeBundle()
    : resources_(runningExecutable().parent_path().parent_path() / "share" / "vellumo") {}

ExeBundle::ExeBundle(std::filesystem::path resourcePath) : resources_(std::move(resourcePath)) {}

std::optional<std::string> ExeBundle::infoString(std::string_view key) const {
    if (!info_) {
        std::ifstream in(resources_ / "Info.json");
        // A file that cannot be opened is kept as empty text, so it is not tried again.
        info_ = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return stringMember(jsonObject(*info_), key);
}

}  // namespace vellumo::platform::gtk
