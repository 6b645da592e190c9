// Scaffold until the networks land: every image reports that the analyses are not built yet.
#include "vision/analyzer.hpp"

#include <opencv2/core.hpp>
#include <unistd.h>

namespace vudazuva::vision {

struct Analyzer::Impl {
    std::optional<std::string> error = std::string("image analyses are not built yet");
};

Analyzer::Analyzer(const std::filesystem::path&) : impl_(std::make_unique<Impl>()) {}
Analyzer::~Analyzer() = default;

const std::optional<std::string>& Analyzer::loadError() const { return impl_->error; }

Observations Analyzer::run(const cv::Mat&) { return {}; }

std::filesystem::path defaultModelFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "share" / "vudazuva" / "models";
}

}  // namespace vudazuva::vision
