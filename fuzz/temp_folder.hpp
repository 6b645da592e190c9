#pragma once
// One folder of this process's own for the targets that go through real files.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::filesystem::path& fuzzFolder() {
    static const std::filesystem::path folder = [] {
        // In memory where there is a tmpfs: the defaults file is flushed to disk on every write.
        const char* tmp = std::getenv("TMPDIR");
        const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
        std::string pattern = base + "/vellumo-fuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        std::filesystem::path made(pattern);
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(fuzzFolder(), ec); });
        return made;
    }();
    return folder;
}
