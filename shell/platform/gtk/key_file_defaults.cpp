#include "platform/gtk/key_file_defaults.hpp"

#include "platform/frame.hpp"

#include <glib.h>
#include <glib/gstdio.h>

namespace vellumo::platform::gtk {
namespace {

constexpr const char* kDefaultsGroup = "Defaults";
constexpr const char* kFramesGroup = "Window Frames";

std::optional<std::string> readString(GKeyFile* file, const char* group, std::string_view key) {
    const std::string name(key);
    gchar* value = g_key_file_get_string(file, group, name.c_str(), nullptr);
    if (!value) return std::nullopt;
    std::string result(value);
    g_free(value);
    return result;
}

}  // namespace

struct KeyFileDefaults::KeyFile {
    GKeyFile* file = g_key_file_new();
    ~KeyFile() { g_key_file_unref(file); }
};

std::filesystem::path KeyFileDefaults::standardPath() {
    return std::filesystem::path(g_get_user_config_dir()) / "Vellumo" / "defaults.ini";
}

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file)
    : file_(std::move(file)), keyFile_(std::make_unique<KeyFile>()) {
    GError* error = nullptr;
    if (!g_key_file_load_from_file(keyFile_->file, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        unreadable_ = !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        g_error_free(error);
        // A half-read file may have left groups behind: start from nothing.
        keyFile_ = std::make_unique<KeyFile>();
    }
}

KeyFileDefaults::~KeyFileDefaults() = default;

std::optional<std::string> KeyFileDefaults::string(std::string_view key) const {
    return readString(keyFile_->file, kDefaultsGroup, key);
}

void KeyFileDefaults::setString(std::string_view key, std::string_view value) {
    g_key_file_set_string(keyFile_->file, kDefaultsGroup, std::string(key).c_str(), std::string(value).c_str());
    save();
}

std::optional<Rect> KeyFileDefaults::frame(std::string_view name) const {
    auto text = readString(keyFile_->file, kFramesGroup, name);
    return text ? decodeFrame(*text) : std::nullopt;
}

void KeyFileDefaults::setFrame(std::string_view name, Rect frame) {
    if (this->frame(name) == frame) return;
    g_key_file_set_string(keyFile_->file, kFramesGroup, std::string(name).c_str(), encodeFrame(frame).c_str());
    save();
}

void KeyFileDefaults::save() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (unreadable_) {
        // Whatever the user had there stays readable beside the new file.
        auto aside = file_;
        aside += ".unreadable";
        std::filesystem::rename(file_, aside, ec);
        unreadable_ = false;
    }
    gsize length = 0;
    gchar* data = g_key_file_to_data(keyFile_->file, &length, nullptr);
    g_file_set_contents_full(file_.c_str(), data, static_cast<gssize>(length),
                             static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                G_FILE_SET_CONTENTS_DURABLE),
                             0600, nullptr);
    g_free(data);
}

}  // namespace vellumo::platform::gtk
