#include "analyze.hpp"

#include "image.hpp"
#include "postprocess.hpp"
#include "vision/analyzer.hpp"

#include <opencv2/core.hpp>

#include <new>

namespace vudazuva {
namespace {

void fail(Out& out, std::string error) {
    // Whatever was filled before the failure is dropped: an error line carries nothing else.
    out.labels.clear();
    out.faces.clear();
    out.subject.reset();
    out.print.reset();
    out.error = std::move(error);
}

}  // namespace

void analyze(const std::string& path, Out& out, vision::Analyzer& analyzer) {
    try {
        // The decoded picture and the observations live only for this call.
        Decoded decoded = decodeImage(path, {vision::kSmallestShortSide, vision::kSmallestLongSide});
        if (decoded.error) return fail(out, std::move(*decoded.error));
        if (const auto& loadError = analyzer.loadError()) return fail(out, *loadError);
        fill(out, analyzer.run(decoded.image));
    } catch (const std::bad_alloc&) {
        fail(out, "There was not enough memory to analyse the image.");
    } catch (const cv::Exception& e) {
        // e.what() is a multi-line report with source paths; its `err` is the short reason.
        fail(out, "The image could not be analysed: " + e.err + ".");
    } catch (const std::exception& e) {
        fail(out, std::string("The image could not be analysed: ") + e.what() + ".");
    }
}

}  // namespace vudazuva
