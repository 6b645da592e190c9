// The built program, run as a child process on real files.
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vudazuva {
namespace {

using nlohmann::json;
using testing::TempDir;

// What one run left behind. The defaults stand when fork fails, so such a run cannot pass for a
// success.
struct ToolRun {
    int exitStatus = -1;  // -1 when the program did not exit by itself
    std::string out;
    std::string err;
    // Taken from ru_maxrss, which Linux counts in KiB.
    long maxRssKiB = 0;
};

// Empty fields change nothing: the child then keeps the test's own folder and user and runs the
// tool directly.
struct RunOptions {
    std::string workingFolder = {};
    std::optional<uid_t> user = {};  // run as this user (and its group of the same number)
    std::vector<std::string> wrapper = {};  // a program that runs the tool, with its arguments
};

// Runs the program with `args`, its output captured in files. A run that has not ended after
// two minutes is killed and fails the test: that is a hang, not a slow run.
ToolRun runTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // Output goes to files rather than pipes, so a child that writes a lot cannot block on a full
    // pipe while the parent is only polling. The folder has to live until both files have been
    // read back at the end.
    TempDir capture;
    const std::string outPath = capture.file("out");
    const std::string errPath = capture.file("err");
    std::vector<char*> argv;
    // argv points into these strings, so the vector must be complete before the pointers are
    // taken; a later push_back could move them. A wrapper comes first and so becomes argv[0], with
    // the tool and its arguments after it.
    std::vector<std::string> copies = options.wrapper;
    copies.push_back(VUDAZUVA_EXE);
    copies.insert(copies.end(), args.begin(), args.end());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    // The child makes only plain system calls and leaves through _exit, so the copied test process
    // never flushes its buffers or runs its cleanup a second time. Its own statuses are 125 when
    // the user could not be switched, 126 when the set-up failed and 127 when execv failed.
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Comes after the opens, so the capture paths still resolve from the old folder, and
        // before the change of user, so the folder need not be open to that user. The execv below
        // sees the new folder, so a relative program path would be looked up there.
        if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(126);
        // The output files are open before the switch of user, so they need no wider permissions.
        if (options.user) {
            // The order matters: once setuid has given up root, clearing the groups and changing
            // the group would be refused.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0) ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ToolRun run;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which is what lets the loop watch the
        // deadline. wait4 is used because it also delivers the resource usage of this one child.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            // The blocking wait4 after the kill reaps the child. Its status then says it was
            // signalled, so exitStatus stays -1.
            ADD_FAILURE() << "the program hung and was killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    run.maxRssKiB = usage.ru_maxrss;
    const auto slurp = [](const std::string& path) {
        const auto bytes = testing::readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    };
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

// The lines of `out`, each of which must end with exactly one line feed.
std::vector<std::string> linesOf(const std::string& out) {
    // "a\nb\n" gives "a" and "b", and empty output gives no lines. An empty line is kept as an
    // empty string, so a stray line feed shows up in the callers' line counts.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the last line has no line feed: " << out.substr(start);
            break;
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Checks the keys and the shape of every value of one line, and returns it parsed.
json wellFormed(const std::string& line) {
    // With exceptions turned off, broken JSON comes back as a discarded value, which is not an
    // object. The empty object returned in that case lets callers go on using value and contains,
    // which would otherwise throw or mislead.
    json j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    if (!j.is_object()) return json::object();
    for (const auto& [key, value] : j.items()) {
        EXPECT_TRUE(key == "file" || key == "labels" || key == "faces" || key == "subject" || key == "print" ||
                    key == "error")
            << "unknown key " << key << " in " << line;
        EXPECT_FALSE(value.is_null()) << key << " written as null in " << line;
    }
    // contains has to come first: operator[] on a missing key would insert a null into j.
    EXPECT_TRUE(j.contains("file") && j["file"].is_string()) << line;
    EXPECT_TRUE(j.contains("labels") && j["labels"].is_object()) << line;
    EXPECT_TRUE(j.contains("faces") && j["faces"].is_array()) << line;
    // Only the shape is checked, not the range 0 to 1, because boxFrom clamps nothing and a face
    // past an edge gives numbers outside it.
    const auto isBox = [](const json& box) {
        if (!box.is_array() || box.size() != 4) return false;
        for (const auto& n : box) {
            if (!n.is_number()) return false;
        }
        return true;
    };
    const json labels = j.value("labels", json::object());
    for (const auto& [id, confidence] : labels.items()) {
        // The lower bound is inclusive although the threshold is strict, because the written
        // number is rounded: 0.121 passes the threshold and is written as 0.12. Read as a float,
        // that equals 0.12f.
        EXPECT_TRUE(confidence.is_number() && confidence.get<float>() >= 0.12f && confidence.get<float>() <= 1.0f)
            << id << " in " << line;
    }
    const json faces = j.value("faces", json::array());
    for (const auto& face : faces) EXPECT_TRUE(isBox(face)) << line;
    if (j.contains("subject")) {
        EXPECT_TRUE(isBox(j["subject"])) << line;
    }
    if (j.contains("print")) {
        EXPECT_TRUE(j["print"].is_string()) << line;
        const std::string print = j["print"].get<std::string>();
        // Padded Base64 comes in groups of four characters, so any other length means a cut or
        // unpadded string.
        EXPECT_EQ(print.size() % 4, 0u) << line;
        EXPECT_EQ(print.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << line;
    }
    if (j.contains("error")) {
        // A failed image carries nothing else.
        EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << line;
        EXPECT_TRUE(j["labels"].empty() && j["faces"].empty()) << line;
        EXPECT_FALSE(j.contains("subject") || j.contains("print")) << line;
    } else {
        // Labels and faces may be empty and subject absent for a picture in which nothing was
        // found; the print is the one result that every analysed picture must have.
        EXPECT_TRUE(j.contains("print")) << "an analysed image has a feature print: " << line;
    }
    return j;
}

// Built with AddressSanitizer, the program's memory and threads are not its own: the shadow
// memory and the freed-block quarantine add hundreds of MiB, and the leak check at the end
// needs a thread of its own. The limits are measured in the plain build.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedWhy = "a resource limit, measured in the build without sanitizers";

// Holds for failed images too, since the program reports those in its lines and still exits with
// 0. The child's own 125, 126 and 127 and the -1 of a killed run are caught here as well.
void expectQuietSuccess(const ToolRun& run) {
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "") << "nothing on standard error";
}

// main returns before it fits the thread pool or loads the models, so this run needs neither.
TEST(VudazuvaCli, NoArgumentsNoOutput) {
    const ToolRun run = runTool({});
    expectQuietSuccess(run);
    EXPECT_EQ(run.out, "");
}

struct Hostile {
    std::string path;
    // A part of the expected error sentence, so the rest of the wording can change without
    // breaking the test.
    std::string says;
};

// All the cases go through one process, so a bad file must neither end the run nor disturb the
// lines of the files after it.
TEST(VudazuvaCli, EveryHostileFileGetsItsErrorLine) {
    TempDir dir;
    std::vector<unsigned char> png;
    cv::imencode(".png", testing::quadrants(320, 240), png);
    const auto jpeg = testing::jpegBytes(testing::quadrants(320, 240));
    const auto write = [&](const std::string& name, const testing::Bytes& bytes) {
        testing::writeBytes(dir.file(name), bytes);
        return dir.file(name);
    };
    // Nothing ever writes to this pipe, so a program that opened it in blocking mode would wait
    // until runTool kills it.
    const std::string fifo = dir.file("fifo.jpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The two bombs declare 3,600,000,000 pixels against a kMaxPixels of 134,217,728. The
    // truncated files keep the first half of valid ones, so their headers are intact and the
    // failure has to be noticed later, in the data.
    const std::vector<Hostile> cases = {
        {"-x", "does not exist"},  // looks like an option, is a path (relative to the working folder)
        {dir.file("missing.jpg"), "does not exist"},
        {dir.path().string(), "folder"},
        {fifo, "regular file"},
        {write("text.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}), "not an image"},
        {write("empty.png", {}), "not an image"},
        {write("truncated.jpg", testing::Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))), "truncated"},
        {write("truncated.png", testing::Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))), "could not be decoded"},
        {write("bomb.jpg", testing::withDeclaredJpegSize(jpeg, 60000, 60000)), "too large"},
        {write("bomb.png", testing::pngDeclaring(60000, 60000)), "too large"},
    };
    std::vector<std::string> args;
    for (const auto& c : cases) args.push_back(c.path);
    // The working folder is the temporary one, where no file called "-x" has been made, so that
    // argument must be reported as a missing path.
    const ToolRun run = runTool(args, {.workingFolder = dir.path().string()});
    expectQuietSuccess(run);  // status 0 although every path failed
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), cases.size()) << run.out;
    // Lines are matched to cases by position, which also checks that the output keeps the order of
    // the arguments.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        const json j = wellFormed(lines[i]);
        EXPECT_EQ(j.value("file", ""), cases[i].path);
        ASSERT_TRUE(j.contains("error")) << lines[i];
        EXPECT_NE(j["error"].get<std::string>().find(cases[i].says), std::string::npos) << lines[i];
    }
}

TEST(VudazuvaCli, DecompressionBombIsRefusedWithoutTakingItsMemory) {
    TempDir dir;
    const std::string jpeg = dir.file("bomb.jpg");
    const std::string png = dir.file("bomb.png");
    testing::writeBytes(jpeg, testing::withDeclaredJpegSize(testing::jpegBytes(testing::quadrants(64, 64)), 60000, 60000));
    testing::writeBytes(png, testing::pngDeclaring(60000, 60000));
    const ToolRun run = runTool({jpeg, png});
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        const json j = wellFormed(line);
        // The declared size must appear in the message, which shows that the header was read and
        // that this was the reason for the refusal.
        EXPECT_NE(j.value("error", "").find("60000 x 60000 pixels"), std::string::npos) << line;
    }
    // 60000 x 60000 as BGR is 10 GB (168 MB even at 1/8 scale); the models take a few hundred MB.
    EXPECT_LT(run.maxRssKiB, 1024L * 1024) << "peak resident memory, KiB";
}

// Why the program cannot run as "nobody" with `dir` open to it, or nothing when it can.
std::optional<std::string> cannotRunAsNobody(const TempDir& dir) {
    ::chmod(dir.path().c_str(), 0755);
    if (::access(VUDAZUVA_EXE, X_OK) != 0) return "cannot check the program's permissions";
    // Walks from the program's folder up to the root, leaving out the root itself. Other users
    // need the search permission on each folder on the way; without it execv would fail in the
    // child and the run would end with 127.
    for (auto p = std::filesystem::path(VUDAZUVA_EXE).parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat info {};
        if (::stat(p.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return "the program's folder " + p.string() + " is closed to other users, so it cannot run as nobody";
    }
    return std::nullopt;
}

TEST(VudazuvaCli, UnreadableFile) {
    TempDir dir;
    const std::string path = dir.file("locked.png");
    ASSERT_TRUE(cv::imwrite(path, testing::quadrants(64, 32)));
    // Mode 0 shuts out the owner as well, so an ordinary user can run this case as they are. The
    // picture is valid, so the permission is the only thing that can stop it.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    RunOptions options;
    if (::geteuid() == 0) {
        // Root reads any file, so the program runs as "nobody" for this case.
        options.user = 65534;
        if (const auto why = cannotRunAsNobody(dir)) GTEST_SKIP() << *why;
    }
    const ToolRun run = runTool({path}, options);
    // Checked ahead of the general success check so that a failed switch of user is named as such.
    ASSERT_NE(run.exitStatus, 125) << "could not switch to user nobody";
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const json j = wellFormed(lines[0]);
    EXPECT_NE(j.value("error", "").find("permission"), std::string::npos) << lines[0];
}

// Files made to take memory or time: each is run alone, and its peak is the process's own.
TEST(VudazuvaCli, EveryInputStaysUnderHalfAGigabyte) {
    if (kSanitized) GTEST_SKIP() << kSanitizedWhy;
    struct Case {
        // make is a function so that each file is built only when its turn comes; several are
        // large and need not exist together.
        const char* name;
        std::function<testing::Bytes()> make;
        const char* says;  // part of the error, or nothing for a file that decodes
    };
    // Each size here is below kMaxPixels: even 11585 x 11585 is 134,212,225 pixels against
    // 134,217,728. A "too large" must therefore come from the memory reckoned for the decode,
    // kMaxDecodeBytes. The case of empty scans asks for 4000, far over kMaxJpegScans, which is
    // 100.
    const Case cases[] = {
        {"progressive jpeg declaring 11585 x 11585", [] { return testing::progressiveEobJpeg(11585, 11585, 3, 1); }, "too large"},
        {"progressive cmyk jpeg declaring 8000 x 8000", [] { return testing::progressiveEobJpeg(8000, 8000, 4, 1); }, "too large"},
        {"progressive jpeg of many empty scans", [] { return testing::progressiveEobJpeg(2048, 2048, 3, 4000); }, "scans"},
        {"tiff of 8000 x 8000 in one strip", [] { return testing::greyTiff(8000, 8000, 8000); }, "too large"},
        // The largest that pass: each near the bound, decoded whole.
        {"progressive grey jpeg of 11000 x 11000", [] { return testing::progressiveEobJpeg(11000, 11000, 1, 2); }, nullptr},
        {"tiff of 8000 x 8000 in strips of 64 rows", [] { return testing::greyTiff(8000, 8000, 64); }, nullptr},
        {"gif of a small frame on a canvas of 10000 x 10000", [] { return testing::gifCanvas(10000, 10000); }, nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name has no extension, so the format can be told only from the contents.
        const std::string path = dir.file("f");
        testing::writeBytes(path, c.make());
        const ToolRun run = runTool({path});
        expectQuietSuccess(run);
        const auto lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        const json j = wellFormed(lines[0]);
        if (c.says) {
            EXPECT_NE(j.value("error", "").find(c.says), std::string::npos) << lines[0];
        } else {
            EXPECT_FALSE(j.contains("error")) << lines[0];
        }
        // Applies to refused and decoded files alike. The sum behind it is 320 MiB for a decode
        // plus about 130 MiB for the networks, 450 of the 512 MiB allowed.
        EXPECT_LT(run.maxRssKiB, 512L * 1024) << "peak resident memory, KiB";
    }
}

// With a per-user thread limit the pool is fitted to what can be started, down to none.
TEST(VudazuvaCli, ALowThreadLimitStillGivesEveryLine) {
    if (kSanitized) GTEST_SKIP() << kSanitizedWhy;
    TempDir dir;
    RunOptions options;
    if (::geteuid() == 0) {
        // The limit does not hold for root.
        options.user = 65534;
        if (const auto why = cannotRunAsNobody(dir)) GTEST_SKIP() << *why;
    }
    const std::string photo = std::string(VUDAZUVA_TEST_PHOTOS) + "/dog.jpg";
    if (!std::filesystem::is_regular_file(photo)) GTEST_SKIP() << "no sample photo (Debian's darknet package)";
    const std::string png = dir.file("q.png");
    ASSERT_TRUE(cv::imwrite(png, testing::quadrants(320, 240)));
    ::chmod(png.c_str(), 0644);
    // The photo comes twice, with another picture between, so the fitted pool has to serve several
    // analyses in one process and not just the first.
    const std::vector<std::string> paths = {photo, png, photo};

    // The reference run has the same user and paths but no wrapper, so the thread limit is the
    // only difference from the runs below.
    const ToolRun free = runTool(paths, options);
    const auto expected = linesOf(free.out);
    ASSERT_EQ(expected.size(), paths.size()) << free.out;
    // The limit counts every thread of the user, the program's main thread among them, so a limit
    // of 1 leaves no room for a second one.
    for (const int limit : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE("nproc " + std::to_string(limit));
        // prlimit sets the limit on itself and then becomes the tool by exec, so the status that
        // runTool collects is the tool's. It starts after the switch of user, so the limit is
        // counted for that user.
        options.wrapper = {"/usr/bin/prlimit", "--nproc=" + std::to_string(limit)};
        const ToolRun run = runTool(paths, options);
        expectQuietSuccess(run);
        const auto lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), paths.size()) << run.out;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const json j = wellFormed(lines[i]);
            EXPECT_FALSE(j.contains("error")) << lines[i];
            // The same analyses, whatever the number of threads that ran them.
            const json e = json::parse(expected[i]);
            // Counts are compared rather than values: a small numeric difference passes, but a
            // label or face gained or lost does not.
            EXPECT_EQ(j["labels"].size(), e["labels"].size()) << lines[i];
            EXPECT_EQ(j["faces"].size(), e["faces"].size()) << lines[i];
        }
    }
}

// Everything in a line but "file".
json withoutFile(const std::string& line) {
    // Throws on a broken line, unlike wellFormed, which has therefore been called on the line
    // first.
    json j = json::parse(line);
    j.erase("file");
    return j;
}

TEST(VudazuvaCli, PathsAreEchoedAsPassedAndReadRelativeToTheWorkingFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    ASSERT_TRUE(cv::imwrite(dir.file("sub/img.png"), testing::quadrants(96, 64)));
    // imwrite picks the format from the extension and "-x" has none, so the picture is encoded in
    // memory and written as bytes.
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", testing::quadrants(96, 64), png));
    testing::writeBytes(dir.file("-x"), png);
    // The first three name one file by different routes and "-x" is a second file with the same
    // pixels, so all four lines must agree in everything but "file".
    const std::vector<std::string> args = {dir.file("sub/img.png"), "sub/img.png", "./sub/../sub//img.png", "-x"};
    const ToolRun run = runTool(args, {.workingFolder = dir.path().string()});
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), args.size()) << run.out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(wellFormed(lines[i]).value("file", ""), args[i]) << "not resolved";
        // The same picture, however it is named: the same answer as for its absolute path.
        EXPECT_EQ(withoutFile(lines[i]), withoutFile(lines[0])) << lines[i];
    }
    // The raw line is searched because parsing would turn "\/" back into "/" and hide the
    // escaping.
    EXPECT_NE(lines[2].find(R"("file":".\/sub\/..\/sub\/\/img.png")"), std::string::npos) << lines[2];
}

TEST(VudazuvaCli, PathsSurviveEscapingAndReadBackUnchanged) {
    TempDir dir;
    const std::vector<std::string> names = {
        "a/b/c.jpg", "quote\"d.jpg", "back\\slash.jpg", "new\nline.jpg", "tab\t.jpg", "caf\xC3\xA9 \xE6\x97\xA5.jpg",
        " leading space.jpg", "ctrl\x01.jpg", "--help",
    };
    std::vector<std::string> args;
    // "--help" is passed bare, since a folder in front of it would stop it from looking like an
    // option.
    for (const auto& n : names) args.push_back(n.front() == '-' ? n : dir.file(n));
    const ToolRun run = runTool(args);
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), args.size()) << run.out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(wellFormed(lines[i]).value("file", ""), args[i]);
        // A raw line feed in a name would already have split its line and broken the count above;
        // this catches the other control characters as well.
        EXPECT_EQ(lines[i].find_first_of("\n\t\x01"), std::string::npos) << "escaped: " << lines[i];
        // Looks at the whole raw line, error text included. p - 1 stays in range because a JSON
        // object starts with a brace, never with a solidus.
        for (std::size_t p = lines[i].find('/'); p != std::string::npos; p = lines[i].find('/', p + 1)) {
            EXPECT_EQ(lines[i][p - 1], '\\') << "every solidus escaped: " << lines[i];
        }
    }
}

TEST(VudazuvaCli, AThousandPathsGiveAThousandLinesInOrder) {
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir.file("real.png"), testing::quadrants(64, 48)));
    std::vector<std::string> args;
    for (int i = 0; i < 1000; ++i) {
        // Indices 7, 107 and so on up to 907 are real, ten in all, so slow analyses sit between
        // runs of quick failures and any reordering would show.
        args.push_back(i % 100 == 7 ? dir.file("real.png") : dir.file("missing-" + std::to_string(i) + ".jpg"));
    }
    const ToolRun run = runTool(args);
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const json j = json::parse(lines[i]);
        ASSERT_EQ(j.value("file", ""), args[i]) << "line " << i;
        const bool missing = j.value("error", "").find("does not exist") != std::string::npos;
        // Compares in both directions: a missing file must say so and a real one must not. ASSERT
        // stops at the first mismatch instead of reporting up to a thousand.
        ASSERT_EQ(missing, i % 100 != 7) << lines[i];
    }
}

TEST(VudazuvaCli, RealPhotosGiveWellFormedLines) {
    std::vector<std::string> photos;
    for (const char* name : {"dog.jpg", "eagle.jpg", "person.jpg"}) {
        const std::string path = std::string(VUDAZUVA_TEST_PHOTOS) + "/" + name;
        // Each photo is optional, so the test runs with whichever are installed and is skipped
        // only when there are none.
        if (std::filesystem::is_regular_file(path)) photos.push_back(path);
    }
    if (std::filesystem::is_regular_file(VUDAZUVA_TEST_PORTRAIT)) photos.push_back(VUDAZUVA_TEST_PORTRAIT);
    if (photos.empty()) GTEST_SKIP() << "no sample photos (Debian's darknet and python3-imageio packages)";
    const ToolRun run = runTool(photos);
    expectQuietSuccess(run);
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), photos.size()) << run.out;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // What the networks find is not compared with fixed answers; only the shape of the line
        // and the echoed path are checked.
        const json j = wellFormed(lines[i]);
        EXPECT_EQ(j.value("file", ""), photos[i]);
    }
}

}  // namespace
}  // namespace vudazuva
