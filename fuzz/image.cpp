// Any file given to vudazuva: the header readers and the decoders (JPEG through libjpeg at a
// reduced scale, GIF, the rest through OpenCV) either give an upright 8-bit BGR picture no
// larger than the pixel bound, or a sentence saying why not; never both, never a crash.
#include "check.hpp"
#include "image.hpp"
#include "temp_folder.hpp"
#include "vision/analyzer.hpp"

#include <cstdint>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = (fuzzFolder() / "image").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    // The networks' working sizes, and small ones so that reductions happen on small files too.
    using vudazuva::WorkingSize;
    constexpr WorkingSize networks{vudazuva::vision::kSmallestShortSide, vudazuva::vision::kSmallestLongSide};
    for (const WorkingSize side : {networks, WorkingSize{16, 0}, WorkingSize{0, 16}}) {
        const vudazuva::Decoded decoded = vudazuva::decodeImage(path, side);
        FUZZ_CHECK(decoded.error.has_value() == decoded.image.empty());
        if (decoded.error) {
            FUZZ_CHECK(!decoded.error->empty() && decoded.error->back() == '.');
            continue;
        }
        FUZZ_CHECK(decoded.image.type() == CV_8UC3 && decoded.image.dims == 2);
        FUZZ_CHECK(decoded.image.cols > 0 && decoded.image.rows > 0);
        FUZZ_CHECK(std::uint64_t(decoded.image.cols) * std::uint64_t(decoded.image.rows) <= vudazuva::kMaxPixels);
    }
    return 0;
}
