/*
 * Builds small image files in memory for tests, as JPEG, PNG, TIFF, GIF and WebP, and moves bytes
 * to and from disk. Some builders hand a cv::Mat to an encoder and splice metadata into the
 * result. Others write the headers by hand, so a file can declare a large picture while holding
 * few bytes. The block from exifWithOrientation starts with a six-byte prefix that JPEG's APP1
 * needs, and the PNG and WebP builders can cut it off. Pixel colours are in OpenCV's BGR order
 * throughout, and the failures checked for in the builders are thrown as exceptions.
 */
#include "fixtures.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <gif_lib.h>
#include <jpeglib.h>
#include <zlib.h>

#include <map>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace vudazuva::testing {

// mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ is
// taken from that buffer only after it has succeeded.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vudazuva-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing, since an exception leaving a
// destructor would end the process.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened is caught here as well, because its stream stays in the
    // failed state through the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns 32 bytes: the 6-byte prefix, an 8-byte TIFF header, a 2-byte entry count, one 12-byte
// entry and a 4-byte link to the next directory. Offsets inside count from the byte order mark,
// not from the prefix, hence the 8 below. The orientation is not range-checked, so values outside
// 1 to 8 can be written too.
Bytes exifWithOrientation(int orientation, bool bigEndian) {
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    const auto put16 = [&](unsigned v) {
        if (bigEndian) b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        else b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)});
    };
    // Orders the two halves, while put16 orders the bytes within each: 8 becomes 00 00 00 08 in
    // big-endian and 08 00 00 00 in little-endian.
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
    // A SHORT sits at the start of the four-byte value field in both byte orders, so the padding
    // comes after it.
    put16(static_cast<unsigned>(orientation));
    put16(0);  // the rest of the four-byte value field
    put32(0);  // no next directory
    return b;
}

namespace {

// One JPEG written to memory, set up for its size and colour space with libjpeg's defaults.
class MemoryCompressor {
public:
    // The order matters: the error handler must be in place before the compressor is created, and
    // the defaults are chosen from in_color_space, so that is set first. Quality and other
    // settings go on cinfo afterwards, or the defaults would overwrite them.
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
    // cinfo holds pointers to errors_, buffer_ and size_ in this very object, so a copy would
    // point into the original.
    MemoryCompressor(const MemoryCompressor&) = delete;
    MemoryCompressor& operator=(const MemoryCompressor&) = delete;

    // Call it once, after the last scanline. The buffer comes from malloc inside libjpeg, and
    // destroying the compressor does not release it, so it is freed here after the bytes are
    // copied out.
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

// Takes 8-bit images with one or three channels. JCS_EXT_BGR, a libjpeg-turbo extension, lets
// OpenCV's rows go in without swapping channels.
Bytes jpegBytes(const cv::Mat& image, const std::optional<Bytes>& app1, JpegOptions options) {
    CV_Assert(image.depth() == CV_8U && (image.channels() == 3 || image.channels() == 1));
    MemoryCompressor jpeg(image.cols, image.rows, image.channels(), image.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE);
    jpeg_compress_struct& cinfo = jpeg.cinfo;
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    if (options.progressive) jpeg_simple_progression(&cinfo);
    // Counted in MCUs; zero writes no restart markers.
    cinfo.restart_interval = options.restartInterval;
    jpeg_start_compress(&cinfo, TRUE);
    // An extra marker has to be written after the start of compression and before the first
    // scanline. Its 16-bit length field counts itself, which leaves at most 65533 bytes of data.
    if (app1) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        // Each row is looked up through ptr, so an image whose rows are not contiguous works too.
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
    // The four values repeat for each pixel, and the same row serves for each scanline, so the
    // picture is one flat colour.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = stored[i % 4];
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    return jpeg.finish();
}

// Changes only the declared size and leaves the compressed data alone. From the 0xFF of the frame
// header, two marker bytes, two length bytes and one precision byte come first, so the height is
// at +5 and the width at +7. The scan compares bytes without walking the segments, so the first
// pair FF C0 or FF C2 is the one taken.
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

// The length counts the data alone, while the CRC covers the type and the data. That is why start
// is taken after the length; it is an index because the inserts may move the buffer. Empty data
// gives a chunk of 12 bytes.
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
    // The eXIf chunk begins at the byte order mark, so the six-byte prefix is dropped; exif must
    // be at least that long.
    appendPngChunk(chunk, "eXIf", Bytes(exif.begin() + 6, exif.end()));
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// Writes a header and an end chunk with no pixel data between them, so the file is 45 bytes (8 +
// 25 + 12) whatever size it declares.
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

namespace {

void put16be(Bytes& b, std::uint32_t v) { b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}); }
void put16le(Bytes& b, std::uint32_t v) { b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}); }
void put32le(Bytes& b, std::uint32_t v) {
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}

// Bits written most significant first, with a zero stuffed after each 0xFF as JPEG wants.
class JpegBits {
public:
    explicit JpegBits(Bytes& out) : out_(out) {}
    // Takes the low count bits of value, highest first, and passes a byte on once eight have
    // gathered. Bits left over stay in byte_ until the next put or finish.
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<unsigned char>((byte_ << 1) | ((value >> i) & 1));
            if (++filled_ == 8) flush();
        }
    }
    // Fills the last byte with one bits, as JPEG wants, and adds nothing when already on a byte
    // boundary. Without it the leftover bits would never reach the output.
    void finish() {
        while (filled_ != 0) put(1, 1);
    }

private:
    void flush() {
        out_.push_back(byte_);
        // A bare 0xFF in the scan data would be read as the start of a marker.
        if (byte_ == 0xFF) out_.push_back(0);
        byte_ = 0;
        filled_ = 0;
    }
    Bytes& out_;
    unsigned char byte_ = 0;
    int filled_ = 0;
};

}  // namespace

// Writes a progressive JPEG whose scans hold nothing but end-of-band runs. There are rounds times
// components scans, and 15 bits can cover up to 32767 blocks, so the file stays small while each
// scan still spans all blocks of its component. No DC scan is written.
Bytes progressiveEobJpeg(std::uint16_t width, std::uint16_t height, int components, int rounds) {
    Bytes b = {0xFF, 0xD8};
    const auto marker = [&](unsigned char code, const Bytes& body) {
        b.insert(b.end(), {0xFF, code});
        put16be(b, static_cast<std::uint32_t>(body.size() + 2));
        b.insert(b.end(), body.begin(), body.end());
    };
    Bytes dqt = {0};
    // One byte for precision and table number, then 64 steps of 1.
    dqt.resize(65, 1);
    marker(0xDB, dqt);
    Bytes sof = {8};
    put16be(sof, height);
    put16be(sof, width);
    sof.push_back(static_cast<unsigned char>(components));
    // Each component has an id from 1 up, 1x1 sampling and table 0, so all of them have the same
    // number of blocks.
    for (int c = 0; c < components; ++c) sof.insert(sof.end(), {static_cast<unsigned char>(c + 1), 0x11, 0});
    marker(0xC2, sof);
    // One AC code, "0", for the symbol 0xE0: an end-of-band run of 2^14 plus 14 more bits.
    Bytes dht = {0x10, 1};
    // The table class and number take one byte and the code counts for lengths 1 to 16 take
    // sixteen. Only length 1 has a code.
    dht.resize(17, 0);
    dht.push_back(0xE0);
    marker(0xC4, dht);
    // Partly filled blocks count in full: a side of 65535 gives 8192 blocks.
    const std::uint64_t blocks = std::uint64_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < components; ++c) {
            // One component per scan, as progressive AC scans require, over coefficients 1 to 63
            // at full precision.
            marker(0xDA, {1, static_cast<unsigned char>(c + 1), 0x00, 1, 63, 0});
            JpegBits bits(b);
            for (std::uint64_t left = blocks; left > 0;) {
                // The symbol can express runs from 16384 to 32767 only. For 40000 blocks the first
                // run is 32767, leaving 7233, and the second is raised to 16384. It claims more
                // than is left, so the min below stops left from wrapping around.
                const std::uint64_t run = std::clamp<std::uint64_t>(left, 16384, 32767);
                bits.put(0, 1);
                bits.put(static_cast<std::uint32_t>(run - 16384), 14);
                left -= std::min(run, left);
            }
            bits.finish();
        }
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// Makes an RGB TIFF in which every sample is 128. Only one strip is compressed, and all strip
// offsets point at it, so the file hardly grows with the height. rowsPerStrip must be at least 1,
// because it is a divisor and because the stream is finished on the strip's last row.
Bytes greyTiff(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPerStrip) {
    // Deflated a row at a time, so that a strip of hundreds of megabytes is never held.
    Bytes packed;
    z_stream z{};
    if (::deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
    Bytes row(static_cast<std::size_t>(width) * 3, 128);
    Bytes chunk(1 << 16);
    for (std::uint32_t y = 0; y < rowsPerStrip; ++y) {
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == rowsPerStrip ? Z_FINISH : Z_NO_FLUSH;
        // A full output chunk may mean that more is waiting, so deflate runs again until it leaves
        // room. By then the row has been consumed.
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            ::deflate(&z, flush);
            packed.insert(packed.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    ::deflateEnd(&z);
    // Rounds up: 10 rows at 4 per strip make 3 strips, the last one pointing at more rows than it
    // needs.
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;

    // Header, then the directory, then the arrays it points to, then the one compressed strip.
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> entries = {
        {256, {4, width}}, {257, {4, height}}, {258, {3, 0}},  {259, {3, 8}}, {262, {3, 2}},
        {273, {4, 0}},     {277, {3, 3}},      {278, {4, rowsPerStrip}},      {279, {4, 0}},
    };
    // Nine entries make 2 + 108 + 4 = 114 bytes, so the bit depths start at 122 and the strip
    // offsets at 128. With 3 strips the byte counts follow at 140 and the data at 152.
    const std::uint32_t directorySize = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    const std::uint32_t bitsAt = 8 + directorySize;
    const std::uint32_t offsetsAt = bitsAt + 6;
    const std::uint32_t countsAt = offsetsAt + 4 * strips;
    const std::uint32_t dataAt = countsAt + 4 * strips;
    Bytes b = {'I', 'I', 42, 0};
    put32le(b, 8);
    put16le(b, static_cast<std::uint32_t>(entries.size()));
    // The map hands out the tags in ascending order, as TIFF requires. The zeros stored for 258,
    // 273 and 279 are replaced below, once the positions are known.
    for (const auto& [tag, typed] : entries) {
        const auto [type, value] = typed;
        const std::uint32_t n = tag == 258 ? 3 : (tag == 273 || tag == 279) ? strips : 1;
        std::uint32_t field = value;
        if (tag == 258) field = bitsAt;
        // A single four-byte value fits in the entry and has to stand there itself; an array is
        // reached through its offset. The three bit depths take six bytes, so tag 258 always uses
        // an offset.
        if (tag == 273) field = strips == 1 ? dataAt : offsetsAt;
        if (tag == 279) field = strips == 1 ? static_cast<std::uint32_t>(packed.size()) : countsAt;
        put16le(b, tag);
        put16le(b, type);
        put32le(b, n);
        if (type == 3 && n == 1) {
            put16le(b, field);
            put16le(b, 0);
        } else {
            put32le(b, field);
        }
    }
    put32le(b, 0);
    for (int i = 0; i < 3; ++i) put16le(b, 8);
    // Both arrays are written even for one strip, when no entry refers to them, because dataAt has
    // counted their bytes.
    for (std::uint32_t i = 0; i < strips; ++i) put32le(b, dataAt);
    for (std::uint32_t i = 0; i < strips; ++i) put32le(b, static_cast<std::uint32_t>(packed.size()));
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
}

namespace {

// giflib's output callback. UserData is the Bytes pointer given to EGifOpen, and returning the
// full size reports that everything was written.
int appendGifBytes(GifFileType* gif, const GifByteType* data, int size) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
}

// Writes a one-frame GIF, asking indexAt for the palette index of each pixel. The frame may be
// smaller than the canvas, and a negative transparent means none. After a failed step ok skips the
// remaining ones, but the map is still freed and the file closed before the exception is thrown.
Bytes writeGif(int width, int height, const std::vector<cv::Vec3b>& palette, const cv::Rect& frame,
               const std::function<int(int, int)>& indexAt, bool interlaced, int transparent) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendGifBytes, &error);
    if (gif == nullptr) throw std::runtime_error("EGifOpen");
    // A GIF colour table has a power of two entries, at least 2. Five colours need 3 bits, so 8
    // entries, the last three black.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(palette.size())) ++bits;
    std::vector<GifColorType> colours(std::size_t{1} << bits, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i][2], palette[i][1], palette[i][0]};
    ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
    // The graphic control extension below belongs to GIF89a, and the version goes out with the
    // screen descriptor, so it has to be set first.
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, width, height, bits, 0, map) != GIF_ERROR;
    if (transparent >= 0) {
        // The first byte sets the transparency flag, the next two are a zero delay, and the last
        // is the index. The extension applies to the image that follows it.
        const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(transparent)};
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_ERROR;
    }
    ok = ok && EGifPutImageDesc(gif, frame.x, frame.y, frame.width, frame.height, interlaced, nullptr) != GIF_ERROR;
    // giflib writes lines in the order it gets them, so interlacing is done here. For 10 rows the
    // passes send 0 and 8, then 4, then 2 and 6, then the odd rows.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
    for (int pass = 0; pass < (interlaced ? 4 : 1) && ok; ++pass) {
        for (int y = interlaced ? kStart[pass] : 0; y < frame.height && ok; y += interlaced ? kStep[pass] : 1) {
            for (int x = 0; x < frame.width; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(indexAt(x, y));
            ok = EGifPutLine(gif, line.data(), frame.width) != GIF_ERROR;
        }
    }
    GifFreeMapObject(map);
    // The close comes first in the condition, so it runs even when an earlier step has failed.
    if (EGifCloseFile(gif, &error) == GIF_ERROR || !ok) throw std::runtime_error("writing a GIF");
    return out;
}

}  // namespace

Bytes gifBytes(const cv::Mat& image, bool interlaced, std::optional<cv::Vec3b> transparent) {
    std::vector<cv::Vec3b> palette;
    // Numbers colours in order of first appearance and adds unknown ones. A 257th colour throws,
    // as a GIF palette holds 256.
    const auto indexOf = [&](cv::Vec3b c) {
        const auto found = std::find(palette.begin(), palette.end(), c);
        if (found != palette.end()) return static_cast<int>(found - palette.begin());
        if (palette.size() == 256) throw std::runtime_error("more than 256 colours");
        palette.push_back(c);
        return static_cast<int>(palette.size() - 1);
    };
    // This pass fills the palette before writeGif sizes its colour table. A transparent colour
    // that the image lacks is still added in time, since arguments are evaluated before the call
    // and the palette is passed by reference.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) indexOf(image.at<cv::Vec3b>(y, x));
    return writeGif(image.cols, image.rows, palette, cv::Rect(0, 0, image.cols, image.rows),
                    [&](int x, int y) { return indexOf(image.at<cv::Vec3b>(y, x)); }, interlaced,
                    transparent ? indexOf(*transparent) : -1);
}

// Only an 8x8 black and red checkerboard in the top left corner is stored, however large the
// canvas is.
Bytes gifCanvas(std::uint16_t width, std::uint16_t height) {
    return writeGif(width, height, {cv::Vec3b(0, 0, 0), cv::Vec3b(0, 0, 255)}, cv::Rect(0, 0, 8, 8),
                    [](int x, int y) { return (x + y) % 2; }, false, -1);
}

// Rebuilds a simple lossy WebP in the extended layout: a VP8X header, the original image chunk,
// then the EXIF chunk. keepPrefix decides whether the six bytes before the byte order mark stay
// in; without it exif must have at least six.
Bytes webpWithExif(const cv::Mat& image, const Bytes& exif, bool keepPrefix) {
    Bytes simple;
    if (!cv::imencode(".webp", image, simple, {cv::IMWRITE_WEBP_QUALITY, 95})) throw std::runtime_error("imencode");
    // The RIFF header takes 12 bytes, so the first chunk's name is at 12 and its data begins at
    // 20.
    if (simple.size() < 20 || std::memcmp(&simple[12], "VP8 ", 4) != 0) throw std::runtime_error("not a simple WebP");
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    put32le(b, 10);
    put32le(b, 0x08);  // the EXIF flag
    const auto put24 = [&](std::uint32_t v) { b.insert(b.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16)}); };
    // The canvas size is stored minus one in 24 bits: 640 becomes 639, or 7F 02 00.
    put24(static_cast<std::uint32_t>(image.cols - 1));
    put24(static_cast<std::uint32_t>(image.rows - 1));
    b.insert(b.end(), simple.begin() + 12, simple.end());  // the VP8 chunk, padded as it was
    const Bytes block(exif.begin() + (keepPrefix ? 0 : 6), exif.end());
    b.insert(b.end(), {'E', 'X', 'I', 'F'});
    put32le(b, static_cast<std::uint32_t>(block.size()));
    b.insert(b.end(), block.begin(), block.end());
    // Chunks start on even offsets. The padding byte is left out of the chunk's own size but
    // counts in the RIFF size.
    if (block.size() % 2 != 0) b.push_back(0);
    // The RIFF size leaves out the first 8 bytes and is known only now, so it replaces the four
    // zeros written at the start.
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(riff >> (8 * i));
    return b;
}

// In BGR order these are red, green, blue and white, for top left, top right, bottom left and
// bottom right.
const std::array<cv::Vec3b, 4> kQuadrantColours = {
    cv::Vec3b(0, 0, 255), cv::Vec3b(0, 255, 0), cv::Vec3b(255, 0, 0), cv::Vec3b(255, 255, 255)};

// Four different corners make all eight EXIF orientations tell apart. With an odd side the right
// or bottom part gets the extra pixel: a width of 5 splits into 2 and 3.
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
