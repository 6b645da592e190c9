// vudazuva PATH...: one JSON line per image path on standard output; the exit status is
// always 0 and whether an image could be analysed shows only in its line.
#include "analyze.hpp"
#include "encoder.hpp"
#include "tool.hpp"
#include "vision/analyzer.hpp"
#include "vision/threads.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Standard error belongs to no one here: the decoders and OpenCV write their complaints to
// it, and a caller gets every failure in its line instead.
void silenceStandardError() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
    silenceStandardError();
    const vudazuva::Encoder enc;
    if (argc < 2) return 0;

    // Before OpenCV starts its pool, which cannot live with fewer threads than it asked for.
    vudazuva::vision::fitThreadPool(vudazuva::vision::startableThreads(vudazuva::vision::kMaxPool + 1));

    // The models load once, for all the paths.
    vudazuva::vision::Analyzer analyzer(vudazuva::vision::defaultModelFolder());
    const std::vector<std::string> paths(argv + 1, argv + argc);
    vudazuva::writeRecords(
        paths, enc, [&](const std::string& path, vudazuva::Out& out) { vudazuva::analyze(path, out, analyzer); },
        stdout);
    return 0;
}
