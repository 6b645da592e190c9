// vudazuva's figures: images per second and the time of each stage, on the sample photos and
// on generated 12 MP JPEGs, with one thread and with all; beside them the same job done the
// plain way by a Python + OpenCV script; then the peak memory of the real program from 10 to
// 1,000 paths. Prints figures only; it passes or fails nothing.
#include "analyze.hpp"
#include "encoder.hpp"
#include "image.hpp"
#include "out.hpp"
#include "postprocess.hpp"
#include "vision/analyzer.hpp"
#include "vision/subject.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Times vudazuva's stages and weighs the real program's memory, then prints both as tables. main
// gathers the photos, writes the large JPEGs to a temporary folder and has printMemory run first,
// before this process loads models. printSet then handles each photo set, calling measure and
// runPython once per thread count. One Analyzer and one BareNetworks serve both sets, and OpenCV's
// thread count is process-wide state that printSet changes between columns. The binary also starts
// itself with --peak-rss-of, a mode that prints just two numbers for printMemory to read.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort a figure.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The status is the raw value from wait4, not an exit code, and stays -1 until the child has been
// waited for. The output stays empty unless it was captured.
struct Child {
    std::string output;
    long maxRssKb = 0;
    int status = -1;
};

// Runs a program (no shell), optionally collecting its standard output, and reports the
// child's own peak resident set.
Child runChild(const std::vector<std::string>& argv, bool capture) {
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        // These actions run in the child before its exec: standard output becomes the pipe's write
        // end, and the read end, which only the parent uses, is closed.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer. The other entries point
    // into argv's own strings, which outlive the call.
    args.push_back(nullptr);
    pid_t pid = 0;
    // Unlike posix_spawnp this does not search PATH, so argv[0] must be a usable path. Failure
    // comes back as the return value, not through errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    Child child;
    if (capture) {
        // The parent must drop its write end before reading. While it stays open the pipe never
        // reports end of file, and the loop below would wait for ever after the child has exited.
        close(pipeFds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) child.output.append(buf, static_cast<std::size_t>(n));
        close(pipeFds[0]);
    }
    // The wait comes after the pipe is drained, since a child with more output than the pipe holds
    // would block while the parent waited for it. wait4 reports the usage of this one child, where
    // RUSAGE_CHILDREN would give the largest of all children so far.
    struct rusage usage {};
    wait4(pid, &child.status, 0, &usage);
    child.maxRssKb = usage.ru_maxrss;
    return child;
}

std::vector<std::string> samplePhotos() {
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(BENCH_DARKNET_PHOTOS))
        if (e.path().extension() == ".jpg") paths.push_back(e.path().string());
    // Directory order is unspecified. Sorting keeps the list the same between runs, which matters
    // because twelveMegapixelJpegs takes its sources from the front.
    std::sort(paths.begin(), paths.end());
    for (const char* name : {"astronaut.png", "chelsea.png"}) paths.push_back((fs::path(BENCH_IMAGEIO_PHOTOS) / name).string());
    return paths;
}

// 4000 × 3000 JPEGs made from sample photos, with sensor-like noise so that they do not
// compress (and decode) unrealistically fast.
std::vector<std::string> twelveMegapixelJpegs(const std::vector<std::string>& from, const fs::path& folder) {
    std::vector<std::string> paths;
    // The fixed seed gives the same noise on every run, so the timings of different runs are for
    // the same pictures.
    cv::RNG rng(12);
    for (std::size_t i = 0; i < 4 && i < from.size(); ++i) {
        cv::Mat image = cv::imread(from[i], cv::IMREAD_COLOR);
        cv::Mat big;
        // Stretches each photo to exactly 12,000,000 pixels, whatever its proportions.
        cv::resize(image, big, cv::Size(4000, 3000), 0, 0, cv::INTER_CUBIC);
        // The noise has mean 0 and deviation 6, so it needs a signed type. The sum is made in 16
        // bits and clamped only on the way back to 8: 250 + 9 = 259 becomes 255, and 3 - 9 = -6
        // becomes 0.
        cv::Mat noise(big.size(), CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 6);
        cv::Mat noisy;
        big.convertTo(noisy, CV_16SC3);
        noisy += noise;
        noisy.convertTo(big, CV_8UC3);
        const auto path = (folder / ("12mp-" + std::to_string(i) + ".jpg")).string();
        cv::imwrite(path, big, {cv::IMWRITE_JPEG_QUALITY, 92});
        paths.push_back(path);
    }
    return paths;
}

// The two networks on their own, fed exactly as the analyses feed them: the floor that the
// whole per-image time is compared with.
struct BareNetworks {
    cv::dnn::Net centernet = cv::dnn::readNetFromONNX((fs::path(BENCH_MODEL_DIR) / "centernet.onnx").string());
    cv::dnn::Net blazeface = cv::dnn::readNetFromONNX((fs::path(BENCH_MODEL_DIR) / "blazeface-back.onnx").string());
    // Both blobs are built once, with the object, so preparing the input is not part of the
    // forward times.
    cv::Mat centernetBlob = cv::dnn::blobFromImage(cv::Mat(384, 384, CV_8UC3, cv::Scalar::all(100)), 1.0, {}, {}, true);
    // The mean is subtracted before scaling, which maps 0..255 to -1..1; the grey 100 used here
    // becomes (100 - 127.5) / 127.5, about -0.22.
    cv::Mat blazefaceBlob = cv::dnn::blobFromImage(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(100)), 1 / 127.5, {},
                                                   cv::Scalar::all(127.5), true);

    // Asks for all three outputs in one forward call, so layers they share are not run again for
    // each output.
    double centernetMs() {
        std::vector<cv::Mat> outs;
        const auto t = Clock::now();
        centernet.setInput(centernetBlob);
        centernet.forward(outs, std::vector<std::string>{"keypoints", "wh", "embedding"});
        return msSince(t);
    }
    double blazefaceMs() {
        std::vector<cv::Mat> outs;
        const auto t = Clock::now();
        blazeface.setInput(blazefaceBlob);
        blazeface.forward(outs, std::vector<std::string>{"boxes16", "scores16", "boxes8", "scores8"});
        return msSince(t);
    }
};

// The keys are the stage names that measure fills in and printSet looks up. Both must spell them
// alike: a lookup with an unknown name adds a zero entry instead of failing.
struct Figures {
    std::map<std::string, double> ms;  // mean per image
    double imagesPerSecond = 0;
};

// Does each path's work twice per round, first whole and then stage by stage, so "per image" is
// measured directly and is not the sum of the stages. The list must not be empty, because the
// warm-up uses its first path.
Figures measure(const std::vector<std::string>& paths, int rounds, vudazuva::vision::Analyzer& analyzer,
                BareNetworks& bare) {
    const vudazuva::Encoder enc;
    // Warm-up: the networks allocate their buffers on the first pass.
    {
        vudazuva::Out out;
        out.file = paths.front();
        vudazuva::analyze(paths.front(), out, analyzer);
        bare.centernetMs();
        bare.blazefaceMs();
    }
    std::map<std::string, double> sum;
    double wholeMs = 0;
    int n = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& path : paths) {
            // Counts every path of every round: 3 rounds over 4 paths give 12, the divisor of all
            // the means below.
            ++n;
            // The tool's own work for one path, as main() does it: analyse, then encode.
            auto t = Clock::now();
            vudazuva::Out whole;
            whole.file = path;
            vudazuva::analyze(path, whole, analyzer);
            (void)enc.encode(whole);
            wholeMs += msSince(t);

            // The same stages one by one.
            t = Clock::now();
            const auto decoded = vudazuva::decodeImage(path, {vudazuva::vision::kSmallestShortSide, vudazuva::vision::kSmallestLongSide});
            sum["decode"] += msSince(t);
            t = Clock::now();
            // Works on the picture decoded just above, so this stage holds no decoding time.
            const auto observations = analyzer.run(decoded.image);
            sum["analyses"] += msSince(t);
            sum["centernet forward"] += bare.centernetMs();
            sum["blazeface forward"] += bare.blazefaceMs();

            // Runs for every image here, needed or not, so the figure is the cost of one call and
            // not a share of the "per image" time.
            t = Clock::now();
            (void)vudazuva::vision::salientRegion(decoded.image);
            sum["saliency (when needed)"] += msSince(t);

            t = Clock::now();
            vudazuva::Out out;
            out.file = path;
            // The JSON stage covers filling the record from the observations as well as encoding
            // it.
            vudazuva::fill(out, observations);
            (void)enc.encode(out);
            sum["JSON"] += msSince(t);
        }
    }
    Figures f;
    for (const auto& [k, v] : sum) f.ms[k] = v / n;
    f.ms["per image"] = wholeMs / n;
    // For example, 12 images in 600 ms give 50 ms per image and 20 images per second.
    f.imagesPerSecond = 1000.0 * n / wholeMs;
    return f;
}

// `reduced` false decodes full size; otherwise JPEGs are decoded reduced, as vudazuva does.
nlohmann::json runPython(const std::vector<std::string>& paths, int threads, int rounds, bool reduced) {
    const std::string sides = reduced ? std::to_string(vudazuva::vision::kSmallestShortSide) + "x" +
                                            std::to_string(vudazuva::vision::kSmallestLongSide)
                                      : "0x0";
    std::vector<std::string> argv{BENCH_PYTHON, BENCH_PYTHON_SCRIPT, "--models", BENCH_MODEL_DIR,
                                  "--threads", std::to_string(threads), "--rounds", std::to_string(rounds),
                                  "--smallest-sides", sides};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const auto child = runChild(argv, true);
    // The search starts at the second last character to step over the final newline. In "a\nb\n"
    // it starts at index 2, finds the newline at 1 and keeps "b\n". With no earlier newline, npos
    // + 1 wraps to 0 and the whole output is kept.
    const auto lastLine = child.output.substr(child.output.rfind('\n', child.output.size() - 2) + 1);
    return nlohmann::json::parse(lastLine);
}

// Index 0 of each array is the one-thread column and index 1 the column for all CPUs.
void printSet(const char* title, const std::vector<std::string>& paths, int rounds,
              vudazuva::vision::Analyzer& analyzer, BareNetworks& bare) {
    const int all = cv::getNumberOfCPUs();
    std::printf("\n== %s: %zu images × %d rounds\n", title, paths.size(), rounds);
    std::printf("%-28s %14s %14s\n", "", "1 thread", (std::to_string(all) + " threads").c_str());
    Figures f[2];
    nlohmann::json py[2], pyReduced[2];
    const int threads[2] = {1, all};
    for (int i = 0; i < 2; ++i) {
        // Applies to this process only, so the Python script, a process of its own, gets its
        // thread count as an argument.
        cv::setNumThreads(threads[i]);
        f[i] = measure(paths, rounds, analyzer, bare);
        py[i] = runPython(paths, threads[i], rounds, false);
        pyReduced[i] = runPython(paths, threads[i], rounds, true);
    }
    const char* stages[] = {"decode", "centernet forward", "blazeface forward", "analyses", "saliency (when needed)", "JSON",
                            "per image"};
    for (const char* s : stages) std::printf("%-28s %11.1f ms %11.1f ms\n", s, f[0].ms[s], f[1].ms[s]);
    std::printf("%-28s %14.2f %14.2f\n", "images per second", f[0].imagesPerSecond, f[1].imagesPerSecond);
    // The sum of both bare forwards is the divisor of the next two ratios. With 40 + 10 = 50 ms of
    // forwards, 55 ms per image prints as 1.10x.
    for (int i = 0; i < 2; ++i) f[i].ms["forwards"] = f[i].ms["centernet forward"] + f[i].ms["blazeface forward"];
    std::printf("%-28s %13.2fx %13.2fx   (goal <= 1.15x)\n", "per image / two forwards",
                f[0].ms["per image"] / f[0].ms["forwards"], f[1].ms["per image"] / f[1].ms["forwards"]);
    std::printf("%-28s %13.2fx %13.2fx\n", "analyses / two forwards", f[0].ms["analyses"] / f[0].ms["forwards"],
                f[1].ms["analyses"] / f[1].ms["forwards"]);
    std::printf("%-28s %14s %14s\n", "Python + OpenCV script:", "", "");
    // Each pair is the printed label and the key in the script's JSON; a missing key throws when
    // its value is read as a number.
    const char* pyStages[][2] = {{"decode (full size)", "decode_ms"},
                                 {"centernet (with resize)", "centernet_ms"},
                                 {"blazeface (with letterbox)", "blazeface_ms"},
                                 {"the rest", "rest_ms"},
                                 {"per image", "ms_per_image"}};
    for (const auto& s : pyStages)
        std::printf("  %-26s %11.1f ms %11.1f ms\n", s[0], py[0][s[1]].get<double>(), py[1][s[1]].get<double>());
    std::printf("  %-26s %14.2f %14.2f\n", "images per second", 1000.0 / py[0]["ms_per_image"].get<double>(),
                1000.0 / py[1]["ms_per_image"].get<double>());
    // Python's time divided by vudazuva's, so above 1 means vudazuva is faster: 90 ms against 60
    // ms prints as 1.50x.
    std::printf("%-28s %13.2fx %13.2fx   (goal >= 1.5x)\n", "vudazuva speed / Python",
                py[0]["ms_per_image"].get<double>() / f[0].ms["per image"],
                py[1]["ms_per_image"].get<double>() / f[1].ms["per image"]);
    // The same script decoding JPEGs reduced as vudazuva does, so the figure is not mostly the decode.
    std::printf("%-28s %14s %14s\n", "Python, reduced decode:", "", "");
    std::printf("  %-26s %11.1f ms %11.1f ms\n", "decode (reduced)", pyReduced[0]["decode_ms"].get<double>(),
                pyReduced[1]["decode_ms"].get<double>());
    std::printf("  %-26s %11.1f ms %11.1f ms\n", "per image", pyReduced[0]["ms_per_image"].get<double>(),
                pyReduced[1]["ms_per_image"].get<double>());
    std::printf("%-28s %13.2fx %13.2fx\n", "vudazuva speed / Python (reduced)",
                pyReduced[0]["ms_per_image"].get<double>() / f[0].ms["per image"],
                pyReduced[1]["ms_per_image"].get<double>() / f[1].ms["per image"]);
    std::fflush(stdout);
}

// This process's own peak since its exec (ru_maxrss would include its parent's).
long ownPeakRssKb() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

// A spawned child's peak counts the pages it shared with its parent until its exec. So the
// program is measured from a fresh, small copy of this benchmark (`--peak-rss-of`), not from
// this process, which holds models and 12 MP pictures by then.
void printMemory(const std::vector<std::string>& pool, std::size_t maxPaths) {
    std::printf("\n== peak RSS of %s (all threads), paths cycling through %zu images\n", BENCH_VUDAZUVA, pool.size());
    long first = 0;
    // Steps by tens up to the limit: 1000 gives runs of 10, 100 and 1000 paths, while 500 stops
    // after 100.
    for (std::size_t count = 10; count <= maxPaths; count *= 10) {
        std::vector<std::string> argv{"/proc/self/exe", "--peak-rss-of", BENCH_VUDAZUVA};
        for (std::size_t i = 0; i < count; ++i) argv.push_back(pool[i % pool.size()]);
        const auto t = Clock::now();
        const auto child = runChild(argv, true);
        const double seconds = msSince(t) / 1000;
        // The helper prints the program's peak and then its own. The second is the level the
        // measurement started from, so a peak close to it says little about the program.
        long peak = 0, floor = 0;
        if (std::sscanf(child.output.c_str(), "%ld %ld", &peak, &floor) != 2) {
            std::printf("%6zu paths: no figure\n", count);
            continue;
        }
        if (first == 0) first = peak;
        std::printf("%6zu paths: %8ld KiB  (%+.1f%% against 10 paths; measured from %ld KiB)  %.1f s, %.2f images/s\n",
                    count, peak, 100.0 * static_cast<double>(peak - first) / static_cast<double>(first), floor, seconds,
                    static_cast<double>(count) / seconds);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before anything else, so that this copy stays small: it must load no model and no
    // picture before it spawns the program.
    if (argc >= 3 && std::string(argv[1]) == "--peak-rss-of") {
        // The program's own output goes to /dev/null, which leaves the two numbers below as the
        // only text in the pipe that printMemory reads.
        const auto child = runChild(std::vector<std::string>(argv + 2, argv + argc), false);
        std::printf("%ld %ld\n", child.maxRssKb, ownPeakRssKb());
        return 0;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    int rounds = 3;
    std::size_t maxPaths = 1000;
    // Flags come in pairs with their values, and an unknown flag is skipped together with its
    // value. atoi gives 0 for text that is no number, which the lower bounds turn into 1 round or
    // 10 paths.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--max-paths") maxPaths = static_cast<std::size_t>(std::max(10, std::atoi(argv[i + 1])));
    }
    const auto samples = samplePhotos();
    // Must be a writable array, because mkdtemp replaces the X characters in place with the name
    // it chose.
    char pattern[] = "/tmp/vudazuva-bench.XXXXXX";
    const fs::path folder = mkdtemp(pattern);
    const auto big = twelveMegapixelJpegs(samples, folder);
    std::printf("vudazuva benchmark, OpenCV %s, %d CPUs\n", CV_VERSION, cv::getNumberOfCPUs());
    auto pool = samples;
    pool.insert(pool.end(), big.begin(), big.end());
    printMemory(pool, maxPaths);

    vudazuva::vision::Analyzer analyzer(BENCH_MODEL_DIR);
    if (analyzer.loadError()) {
        std::printf("vudazuva bench: %s\n", analyzer.loadError()->c_str());
        return 1;
    }
    BareNetworks bare;
    std::printf("\nMean time per image:\n");
    printSet("sample photos", samples, rounds, analyzer, bare);
    printSet("12 MP JPEGs (4000 x 3000)", big, rounds, analyzer, bare);
    fs::remove_all(folder);
    return 0;
}
