#pragma once
// The user defaults and saved window frames in one key file that several processes share (a
// window and the background update check). Every read takes the file as it is on disk; every
// change, under a lock, re-reads it, changes its one key and replaces the file atomically,
// flushed to disk, so no process loses another's keys however either ends.

#include "platform/defaults.hpp"
#include "platform/geometry.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vellumo::platform::gtk {

class KeyFileDefaults final : public Defaults {
public:
    // <XDG config home>/Vellumo/defaults.ini
    static std::filesystem::path standardPath();

    explicit KeyFileDefaults(std::filesystem::path file);

    std::optional<std::string> string(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;

    std::optional<Rect> frame(std::string_view name) const;
    void setFrame(std::string_view name, Rect frame);

private:
    std::optional<std::string> read(const char* group, std::string_view key) const;
    void write(const char* group, std::string_view key, const std::string& value);

    std::filesystem::path file_;
};

}  // namespace vellumo::platform::gtk
