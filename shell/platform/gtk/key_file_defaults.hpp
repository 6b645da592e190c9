#pragma once
// The user defaults and saved window frames in one key file, written atomically and flushed
// to disk on every change, so nothing is lost however the process ends.

#include "platform/defaults.hpp"
#include "platform/geometry.hpp"

#include <filesystem>
#include <memory>

namespace vellumo::platform::gtk {

class KeyFileDefaults final : public Defaults {
public:
    // <XDG config home>/Vellumo/defaults.ini
    static std::filesystem::path standardPath();

    explicit KeyFileDefaults(std::filesystem::path file);
    ~KeyFileDefaults() override;

    std::optional<std::string> string(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;

    std::optional<Rect> frame(std::string_view name) const;
    void setFrame(std::string_view name, Rect frame);

private:
    void save();

    struct KeyFile;
    std::filesystem::path file_;
    std::unique_ptr<KeyFile> keyFile_;
    bool unreadable_ = false;  // the file on disk could not be parsed: keep it aside before writing
};

}  // namespace vellumo::platform::gtk
