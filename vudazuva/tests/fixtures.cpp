#include "fixtures.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vudazuva::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vudazuva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes exifWithOrientation(int orientation, bool bigEndian) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    const auto put16 = [&](unsigned v) {
        if (bigEndian) b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        else b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
    };
    const auto put32 = [&](std::uint32_t v) {
        if (bigEndian) { put16(v >> 16); put16(v & 0xFFFF); }
        else { put16(v & 0xFFFF); put16(v >> 16); }
    };
    b.insert(b.end(), bigEndian ? std::initializer_list<unsigned char>{'M', 'M'} : std::initializer_list<unsigned char>{'I', 'I'});
    put16(42);
    put32(8);       // the first directory follows the header
    put16(1);       // one entry
    put16(0x0112);  // Orientation
    put16(3);       // SHORT
    put32(1);
    put16(static_cast<unsigned>(orientation));
    put16(0);  // the rest of the four-byte value field
    put32(0);  // no next directory
    return b;
}

namespace {

// One JPEG written to memory, set up for its size and colour space with libjpeg's defaults.
class MemoryCompressor {
public:
    MemoryCompressor(int width, int height, int components, J_COLOR_SPACE space) {
        cinfo.err = jpeg_std_error(&errors_);
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &buffer_, &size_);
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = components;
        cinfo.in_color_space = space;
        jpeg_set_defaults(&cinfo);
    }
    MemoryCompressor(const MemoryCompressor&) = delete;
    MemoryCompressor& operator=(const MemoryCompressor&) = delete;

    Bytes finish() {
        jpeg_finish_compress(&cinfo);  // moves the buffer: read it only afterwards
        Bytes bytes(buffer_, buffer_ + size_);
        jpeg_destroy_compress(&cinfo);
        std::free(buffer_);
        return bytes;
    }

    jpeg_compress_struct cinfo{};

private:
    jpeg_error_mgr errors_{};
    unsigned char* buffer_ = nullptr;
    unsigned long size_ = 0;
};

}  // namespace

Bytes jpegBytes(const cv::Mat& image, const std::optional<Bytes>& app1, JpegOptions options) {
    CV_Assert(image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 1));
    MemoryCompressor jpeg(image.cols, image.rows, image.channels(), image.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE);
    jpeg_compress_struct& cinfo = jpeg.cinfo;
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    if (options.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_interval = options.restartInterval;
    jpeg_start_compress(&cinfo, TRUE);
    if (app1) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<unsigned char*>(image.ptr(static_cast<int>(cinfo.next_scanline)))};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    return jpeg.finish();
}

Bytes cmykJpegBytes(int width, int height, std::array<unsigned char, 4> stored) {
    MemoryCompressor jpeg(width, height, 4, JCS_CMYK);  // CMYK input: an Adobe marker is written
    jpeg_compress_struct& cinfo = jpeg.cinfo;
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = stored[i % 4];
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    return jpeg.finish();
}

Bytes withDeclaredJpegSize(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            jpeg[i + 6] = static_cast<unsigned char>(height);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width);
            return jpeg;
        }
    }
    throw std::runtime_error("no frame header");
}

namespace {

void appendPngChunk(Bytes& b, const char* type, const Bytes& data) {
    const auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
    };
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t start = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    put32(static_cast<std::uint32_t>(::crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
}

}  // namespace

Bytes pngWithExif(const cv::Mat& image, const Bytes& exif) {
    Bytes png;
    if (!cv::imencode(".png", image, png)) throw std::runtime_error("imencode");
    // After the signature (8) and the IHDR chunk (25).
    Bytes chunk;
    appendPngChunk(chunk, "eXIf", Bytes(exif.begin() + 6, exif.end()));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [&](const char* type, const Bytes& data) { appendPngChunk(b, type, data); };
    Bytes ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<unsigned char>(v >> shift));
    }
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk("IHDR", ihdr);
    chunk("IEND", {});
    return b;
}

const std::array<cv::Vec3b, 4> kQuadrantColours = {
    cv::Vec3b(0, 0, 255), cv::Vec3b(0, 255, 0), cv::Vec3b(255, 0, 0), cv::Vec3b(255, 255, 255)};

cv::Mat quadrants(int width, int height) {
    cv::Mat image(height, width, CV_8UC3);
    const int midX = width / 2;
    const int midY = height / 2;
    image(cv::Rect(0, 0, midX, midY)).setTo(kQuadrantColours[0]);
    image(cv::Rect(midX, 0, width - midX, midY)).setTo(kQuadrantColours[1]);
    image(cv::Rect(0, midY, midX, height - midY)).setTo(kQuadrantColours[2]);
    image(cv::Rect(midX, midY, width - midX, height - midY)).setTo(kQuadrantColours[3]);
    return image;
}

}  // namespace vudazuva::testing
