/*
 * Keeps strings and window frames as text in two groups of one GLib key file. The public methods
 * pick a group and go through read or write, and each call parses the file afresh, so no parsed
 * copy stays in memory between calls. A change takes the lock first and only then loads, edits and
 * replaces the file. Reads take no lock, since a replacement by rename shows them either the old
 * file or the new one, whole.
 */
#include "platform/gtk/key_file_defaults.hpp"

#include "platform/frame.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

namespace vellumo::platform::gtk {
namespace {

constexpr const char* kDefaultsGroup = "Defaults";
constexpr const char* kFramesGroup = "Window Frames";

// Owns one reference to a GKeyFile, which starts out empty. Copying is disabled because two owners
// would release the same reference twice.
struct KeyFile {
    GKeyFile* file = g_key_file_new();
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    ~KeyFile() { g_key_file_unref(file); }
};

// write treats missing as an empty start but moves an unreadable file aside, so the two must stay
// apart; read gives no value for either.
enum class Loaded { yes, missing, unreadable };

// Comments in the file are kept so that they survive being written back. Only "no such file"
// counts as missing; a syntax error or a denied permission gives unreadable.
Loaded load(KeyFile& keys, const std::filesystem::path& path) {
    GError* error = nullptr;
    if (g_key_file_load_from_file(keys.file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) return Loaded::yes;
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    g_error_free(error);
    return missing ? Loaded::missing : Loaded::unreadable;
}

// Holds an exclusive lock on a file beside the defaults for as long as it lives. The lock is on
// a file of its own because the defaults file itself is replaced by each write.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path& defaults) {
        const std::string path = defaults.string() + ".lock";
        // Close-on-exec matters here: the lock belongs to the open file, so a program started
        // meanwhile would otherwise inherit the descriptor and keep the lock held after this
        // object is gone.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait for another process, in which case the wait starts
            // again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

std::filesystem::path KeyFileDefaults::standardPath() {
    return std::filesystem::path(g_get_user_config_dir()) / "Vellumo" / "defaults.ini";
}

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> KeyFileDefaults::read(const char* group, std::string_view key) const {
    KeyFile keys;
    if (load(keys, file_) != Loaded::yes) return std::nullopt;
    // The view need not end in a null character, so it is copied into a string that lives until
    // the call returns. A missing group or key gives null, not an empty string.
    gchar* value = g_key_file_get_string(keys.file, group, std::string(key).c_str(), nullptr);
    if (!value) return std::nullopt;
    std::string result(value);
    g_free(value);
    return result;
}

void KeyFileDefaults::write(const char* group, std::string_view key, const std::string& value) {
    std::error_code ec;
    // The lock file lies in this folder too, so the folder has to exist before the lock is taken.
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Taken before the load and held until the function returns. Loading first would let another
    // process write in between, and its key would be lost when this copy replaces the file.
    const WriteLock lock(file_);
    KeyFile keys;
    if (load(keys, file_) == Loaded::unreadable) {
        // Whatever the user had there stays readable beside the new file; a half-read file may
        // have left groups behind, so the new one starts from nothing.
        auto aside = file_;
        // With defaults.ini this gives defaults.ini.unreadable, and the rename replaces an earlier
        // file of that name.
        aside += ".unreadable";
        std::filesystem::rename(file_, aside, ec);
        g_key_file_unref(keys.file);
        keys.file = g_key_file_new();
    }
    gchar* current = g_key_file_get_string(keys.file, group, std::string(key).c_str(), nullptr);
    // An equal value ends the call without replacing the file or flushing it to disk. After a file
    // was set aside the key is absent, so current is null and the write goes ahead.
    const bool unchanged = current && value == current;
    g_free(current);
    if (unchanged) return;
    g_key_file_set_string(keys.file, group, std::string(key).c_str(), value.c_str());
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys.file, &length, nullptr);
    g_file_set_contents_full(file_.c_str(), data, static_cast<gssize>(length),
                             static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                G_FILE_SET_CONTENTS_DURABLE),
                             0600, nullptr);
    g_free(data);
}

std::optional<std::string> KeyFileDefaults::string(std::string_view key) const { return read(kDefaultsGroup, key); }

void KeyFileDefaults::setString(std::string_view key, std::string_view value) {
    write(kDefaultsGroup, key, std::string(value));
}

std::optional<Rect> KeyFileDefaults::frame(std::string_view name) const {
    const auto text = read(kFramesGroup, name);
    return text ? decodeFrame(*text) : std::nullopt;
}

void KeyFileDefaults::setFrame(std::string_view name, Rect frame) { write(kFramesGroup, name, encodeFrame(frame)); }

}  // namespace vellumo::platform::gtk
