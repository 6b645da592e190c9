/*
 * Starts and watches child processes, finds out who is listening on a TCP port, and wraps a few
 * system calls. Port questions start from the kernel's socket tables: listenersOn yields inode and
 * user pairs, the inodes are matched against a process's open descriptors, and the users are
 * compared with the current one. A launched child is represented by SpawnedChild, whose state is
 * shared with a GLib child watch, so the main loop must run for the end of a child to be noticed.
 * runToEnd instead blocks until its command is done.
 */
#include "platform/gtk/posix_processes.hpp"

#include "platform/gtk/gl_renderer.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace vellumo::platform::gtk {

namespace {

struct Listener {
    unsigned long inode;
    unsigned uid;
};

// Reads both tables, since a server may listen on IPv4, IPv6 or both. A table that cannot be
// opened adds nothing, and neither does a line that does not parse.
std::vector<Listener> listenersOn(int port) {
    std::vector<Listener> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, timeout;
            unsigned uid = 0;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            // The address and port are hexadecimal: "0100007F:1F90" is port 0x1F90, or 8080.
            // Searching for the last colon works for the longer IPv6 addresses as well.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
            // Inode 0 identifies no socket, so it could never be matched to a descriptor.
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0) listeners.push_back({inode, uid});
        }
    }
    return listeners;
}

}  // namespace

std::set<unsigned long> listeningSocketInodes(int port) {
    std::set<unsigned long> inodes;
    for (const Listener& listener : listenersOn(port)) inodes.insert(listener.inode);
    return inodes;
}

std::set<unsigned> listenerOwners(int port) {
    std::set<unsigned> owners;
    for (const Listener& listener : listenersOn(port)) owners.insert(listener.uid);
    return owners;
}

// Each entry in the process's fd folder is a link, and one to a socket reads like
// "socket:[48213]", which gives inode 48213 to look up. If the folder cannot be opened, as for a
// process that has ended or belongs to someone else, the loop has no entries and the result is
// false.
bool processHoldsListener(int pid, int port) {
    const std::set<unsigned long> listening = listeningSocketInodes(port);
    if (listening.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may be closed between listing and reading its link; that entry is skipped
        // and the search goes on.
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        unsigned long inode = 0;
        if (!unreadable && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && listening.contains(inode))
            return true;
    }
    return false;
}

namespace {

// Reaped by a child watch on the main loop, so isRunning turns false exactly when the process
// has been reaped, and reaping never blocks.
class SpawnedChild final : public ChildProcess {
public:
    explicit SpawnedChild(GPid pid) : state_(new State{pid, true}) {
        // The watch gets the bare state and not this object, which may be destroyed before the
        // child ends.
        g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, +[](GPid child, gint, gpointer data) {
            auto* state = static_cast<State*>(data);
            state->running = false;
            g_spawn_close_pid(child);
            if (state->orphaned) delete state;
        }, state_, nullptr);
    }

    ~SpawnedChild() override {
        // The watch still needs the state until the child has been reaped.
        if (state_->running) state_->orphaned = true;
        else delete state_;
    }

    bool isRunning() const override { return state_->running; }

    void terminate() override {
        // Until the child is reaped its pid cannot be given to another process. The check keeps
        // the signal from reaching an unrelated process that got the number later.
        if (state_->running) ::kill(state_->pid, SIGTERM);
    }

    bool isListeningOn(int port) const override { return state_->running && processHoldsListener(state_->pid, port); }

private:
    // Shared by the object and the watch, and freed by whichever is done last: the destructor if
    // the child has ended, the watch if the object went first and set orphaned.
    struct State {
        GPid pid;
        bool running;
        bool orphaned = false;
    };
    State* state_;
};

// Filled in before the fork, so that parent holds the launching process's pid for the child to
// compare with its own parent.
struct ChildSetup {
    bool endsWithParent;
    pid_t parent;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
void setUpChild(gpointer data) {
    const auto* setup = static_cast<const ChildSetup*>(data);
    if (!setup->endsWithParent) return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the line above took effect.
    if (::getppid() != setup->parent) ::_exit(127);
}

// The pointers borrow from the strings, which must outlive the result and stay unchanged. The
// closing null marks the end of the list for GLib.
std::vector<gchar*> cStrings(const std::vector<std::string>& strings) {
    std::vector<gchar*> pointers;
    for (const auto& s : strings) pointers.push_back(const_cast<gchar*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// Gives the running child, or GLib's description of why it could not be started. The executable is
// also the child's first argument.
std::variant<std::unique_ptr<ChildProcess>, std::string> SpawnedProcesses::launch(const LaunchSpec& child) {
    std::vector<std::string> argv{child.executable.string()};
    argv.insert(argv.end(), child.arguments.begin(), child.arguments.end());
    auto argvPointers = cStrings(argv);
    // An empty list gives the child an empty environment, not a copy of this process's own.
    auto envPointers = cStrings(child.environment);
    ChildSetup setup{child.endsWithParent, ::getpid()};

    GPid pid = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the reaping to the watch in SpawnedChild, which could not
    // follow the child without it. The -1 leaves standard input on /dev/null, and output and
    // errors share one descriptor.
    const bool started = g_spawn_async_with_pipes_and_fds(
        nullptr, argvPointers.data(), envPointers.data(), G_SPAWN_DO_NOT_REAP_CHILD, setUpChild, &setup,
        -1, child.outputFd, child.outputFd, nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
    if (!started) {
        std::string description = error->message;
        g_error_free(error);
        return description;
    }
    return std::make_unique<SpawnedChild>(pid);
}

// No value means the command could not be run or its output not read. The exit status is not
// requested, so a command that runs and then fails still returns what it printed.
std::optional<std::string> SpawnedProcesses::runToEnd(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argvPointers = cStrings(argv);
    gchar* output = nullptr;
    GError* error = nullptr;
    // Standard error stays the application's own, so it is not captured.
    if (!g_spawn_sync(nullptr, argvPointers.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr,
                      &output, nullptr, nullptr, &error)) {
        g_error_free(error);
        return std::nullopt;
    }
    std::string result(output ? output : "");
    g_free(output);
    return result;
}

int PosixSystem::processIdentifier() const { return static_cast<int>(::getpid()); }

std::vector<std::string> PosixSystem::environment() const {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return toolkitGLTurnedOff() ? withoutToolkitGL(std::move(entries)) : entries;
}

std::filesystem::path PosixSystem::applicationSupportFolder() const { return g_get_user_data_dir(); }

// One foreign owner is enough: with owners 1000 and 0 and user 1000 the result is true. A port
// without listeners gives false.
bool PosixSystem::portHeldByAnotherUser(int port) const {
    const std::set<unsigned> owners = listenerOwners(port);
    return std::any_of(owners.begin(), owners.end(), [own = ::getuid()](unsigned uid) { return uid != own; });
}

// Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
bool PosixSystem::sendSignal(int pid, int signal) { return ::kill(pid, signal) == 0; }

void PosixSystem::sleepMicroseconds(unsigned microseconds) { ::usleep(microseconds); }

// Runs the exit handlers and destroys static objects, but not the local objects of the functions
// still on the stack.
void StdExit::exit(int status) { std::exit(status); }

void PosixSystem::log(const std::string& line) {
    // The journal when standard error goes there, standard error otherwise.
    if (g_log_writer_is_journald(fileno(stderr))) {
        // A length of -1 means the value ends at its null character. Priority 4 is the syslog
        // level for warnings.
        const GLogField fields[] = {
            {"MESSAGE", line.c_str(), -1},
            {"PRIORITY", "4", -1},
            {"SYSLOG_IDENTIFIER", "Vellumo", -1},
        };
        g_log_writer_journald(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields), nullptr);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

}  // namespace vellumo::platform::gtk
