#include "image.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <gif_lib.h>
#include <libexif/exif-data.h>

#include <csetjmp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace vudazuva {
namespace {

using namespace std::string_view_literals;

constexpr const char* kMissing = "The file does not exist.";
constexpr const char* kNoPermission =
    "The file could not be opened because you do not have permission to read it.";
constexpr const char* kFolder = "The path names a folder, not an image file.";
constexpr const char* kNotRegular = "The path does not name a regular file, so it is not read as an image.";
constexpr const char* kNotImage = "The file is not an image in a format that can be read.";
constexpr const char* kTruncated = "The image file is truncated: its data ends before the picture does.";
constexpr const char* kDamaged = "The image data is damaged and could not be decoded.";
constexpr const char* kNoMemory = "There was not enough memory to decode the image.";

// Without multiplying: declared sizes can be large enough for the product to wrap.
bool exceedsBound(std::uint64_t width, std::uint64_t height) { return width != 0 && height > kMaxPixels / width; }

// Saturates instead of wrapping, for sizes that come straight from a header.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string tooLarge(std::uint64_t width, std::uint64_t height) {
    return "The image is too large to analyse: it declares " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels.";
}

std::string cannotOpen(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return kMissing;
        case EACCES:
        case EPERM: return kNoPermission;
        default: return std::string("The file could not be opened: ") + std::strerror(err) + ".";
    }
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Up to `size` bytes from `offset`; fewer only at the end of the file or on a read error.
std::size_t readAt(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const unsigned char* p) { return (le16(p + 2) << 16) | le16(p); }

struct Dimensions {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t scratch = 0;  // bytes the decoder takes beside the picture itself
};

bool startsWith(const std::vector<unsigned char>& head, std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

bool isJpeg(const std::vector<unsigned char>& head) { return startsWith(head, "\xFF\xD8\xFF"sv); }

std::optional<Dimensions> pngDimensions(const std::vector<unsigned char>& head) {
    if (!startsWith(head, "\x89PNG\r\n\x1A\n"sv) || !startsWith(head, "IHDR"sv, 12) || head.size() < 24) return {};
    return Dimensions{be32(&head[16]), be32(&head[20])};
}

std::optional<Dimensions> webpDimensions(const std::vector<unsigned char>& head) {
    if (!startsWith(head, "RIFF"sv) || !startsWith(head, "WEBP"sv, 8) || head.size() < 30) return {};
    const unsigned char* d = &head[20];
    if (startsWith(head, "VP8 "sv, 12) && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
        return Dimensions{le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF};
    }
    // With alpha OpenCV decodes into a four-channel copy first, then drops the alpha.
    const auto withAlpha = [](Dimensions size) {
        size.scratch = times(times(size.width, size.height), 4);
        return size;
    };
    if (startsWith(head, "VP8L"sv, 12) && d[0] == 0x2F) {
        const std::uint32_t bits = le32(d + 1);
        return withAlpha(Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1});
    }
    if (startsWith(head, "VP8X"sv, 12)) {
        const auto le24 = [](const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); };
        // Counted with alpha: the container's flag need not agree with the bitstream inside.
        return withAlpha(Dimensions{std::uint64_t{le24(d + 4)} + 1, std::uint64_t{le24(d + 7)} + 1});
    }
    return {};
}

std::optional<Dimensions> bmpDimensions(const std::vector<unsigned char>& head) {
    if (!startsWith(head, "BM"sv) || head.size() < 26) return {};
    const std::uint32_t infoSize = le32(&head[14]);
    if (infoSize == 12) return Dimensions{le16(&head[18]), le16(&head[20])};
    if (infoSize < 40) return {};
    // Signed: a negative height means rows stored top-down.
    const auto width = static_cast<std::int32_t>(le32(&head[18]));
    const auto height = static_cast<std::int32_t>(le32(&head[22]));
    const auto magnitude = [](std::int32_t v) { return static_cast<std::uint64_t>(v < 0 ? -std::int64_t{v} : v); };
    return Dimensions{magnitude(width), magnitude(height)};
}

std::optional<Dimensions> sunRasterDimensions(const std::vector<unsigned char>& head) {
    if (!startsWith(head, "\x59\xA6\x6A\x95"sv) || head.size() < 12) return {};
    return Dimensions{be32(&head[4]), be32(&head[8])};
}

// Netpbm P1 to P6 (whitespace-separated numbers, "#" comments) and PAM (P7, keyword lines).
std::optional<Dimensions> pnmDimensions(const std::vector<unsigned char>& head) {
    if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '7') return {};
    std::size_t i = 2;
    const auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    const auto skipSpaceAndComments = [&] {
        while (i < head.size()) {
            if (head[i] == '#') {
                while (i < head.size() && head[i] != '\n') ++i;
            } else if (isSpace(head[i])) {
                ++i;
            } else {
                break;
            }
        }
    };
    const auto number = [&]() -> std::optional<std::uint64_t> {
        skipSpaceAndComments();
        if (i >= head.size() || head[i] < '0' || head[i] > '9') return {};
        std::uint64_t v = 0;
        while (i < head.size() && head[i] >= '0' && head[i] <= '9') {
            v = v * 10 + (head[i++] - '0');
            if (v > (std::uint64_t{1} << 40)) return {};
        }
        return v;
    };
    const auto word = [&] {
        skipSpaceAndComments();
        std::string w;
        while (i < head.size() && !isSpace(head[i])) w += static_cast<char>(head[i++]);
        return w;
    };
    if (head[1] != '7') {
        const auto width = number();
        const auto height = number();
        if (!width || !height) return {};
        return Dimensions{*width, *height};
    }
    std::optional<std::uint64_t> width, height;
    for (std::string key = word(); !key.empty() && key != "ENDHDR"; key = word()) {
        if (key == "WIDTH") width = number();
        else if (key == "HEIGHT") height = number();
    }
    if (!width || !height) return {};
    return Dimensions{*width, *height};
}

// Classic TIFF, its first directory (the page decoded). A tag may be repeated, and libtiff and
// OpenCV need not take the same copy, so every size is the largest of its copies. Beside the
// picture OpenCV reads one strip or tile at a time, at up to four bytes a pixel (RGBA) or the
// samples' own size when larger.
std::optional<Dimensions> tiffDimensions(int fd, const std::vector<unsigned char>& head) {
    const bool little = startsWith(head, "II\x2A\x00"sv);
    if ((!little && !startsWith(head, "MM\x00\x2A"sv)) || head.size() < 8) return {};
    const auto u16 = [little](const unsigned char* p) { return little ? le16(p) : be16(p); };
    const auto u32 = [little](const unsigned char* p) { return little ? le32(p) : be32(p); };
    const std::uint64_t directory = u32(&head[4]);
    unsigned char countBytes[2];
    if (readAt(fd, directory, countBytes, 2) != 2) return {};
    const std::size_t count = u16(countBytes);
    std::vector<unsigned char> entries(count * 12);
    if (readAt(fd, directory + 2, entries.data(), entries.size()) != entries.size()) return {};
    std::optional<std::uint64_t> width, height, tileWidth, tileLength;
    std::uint64_t rowsPerStrip = UINT64_MAX, samples = 1, bitsPerSample = 1;
    const auto largest = [](std::optional<std::uint64_t>& kept, std::uint64_t v) { kept = std::max(kept.value_or(0), v); };
    for (std::size_t e = 0; e < count; ++e) {
        const unsigned char* p = &entries[e * 12];
        const std::uint32_t tag = u16(p);
        const std::uint32_t type = u16(p + 2);
        const std::uint32_t n = u32(p + 4);
        std::optional<std::uint64_t> value;
        if (type == 3 && n <= 2) value = u16(p + 8);  // SHORT, held in the entry
        if (type == 4 && n <= 1) value = u32(p + 8);  // LONG
        if (type == 3 && n > 2) {                     // the first of SHORTs held elsewhere
            unsigned char first[2];
            if (readAt(fd, u32(p + 8), first, 2) == 2) value = u16(first);
        }
        if (!value) continue;
        switch (tag) {
            case 256: largest(width, *value); break;
            case 257: largest(height, *value); break;
            case 258: bitsPerSample = std::max(bitsPerSample, *value); break;
            case 277: samples = std::max(samples, *value); break;
            case 278: rowsPerStrip = rowsPerStrip == UINT64_MAX ? *value : std::max(rowsPerStrip, *value); break;
            case 322: largest(tileWidth, *value); break;
            case 323: largest(tileLength, *value); break;
            default: break;
        }
    }
    if (!width || !height) return {};
    const std::uint64_t pieceArea = tileWidth && tileLength ? times(*tileWidth, *tileLength)
                                                            : times(*width, std::min(rowsPerStrip, *height));
    const std::uint64_t bytesPerPixel = std::max<std::uint64_t>(4, times(samples, (bitsPerSample + 7) / 8));
    return Dimensions{*width, *height, times(pieceArea, bytesPerPixel)};
}

// The formats whose size can be read from their header: anything else is refused, since
// decoding it would be the first moment its size shows.
std::optional<Dimensions> declaredDimensions(int fd, const std::vector<unsigned char>& head) {
    for (auto sniff : {pngDimensions, webpDimensions, bmpDimensions, sunRasterDimensions, pnmDimensions}) {
        if (auto d = sniff(head)) return d;
    }
    return tiffDimensions(fd, head);
}

cv::Mat reduce(const cv::Mat& image, WorkingSize workingSide) {
    const int d = reductionFor(static_cast<std::uint64_t>(image.cols), static_cast<std::uint64_t>(image.rows), workingSide);
    if (d == 1) return image;
    cv::Mat reduced;
    cv::resize(image, reduced, cv::Size((image.cols + d - 1) / d, (image.rows + d - 1) / d), 0, 0, cv::INTER_AREA);
    return reduced;
}

// ---- JPEG, through libjpeg: the header first, then a decode at 1/2, 1/4 or 1/8 scale.

struct JpegErrors {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is a pointer to the whole
    std::jmp_buf jump;
    bool truncated;
    bool tooManyScans;
    bool readingScanlines;  // Huffman data streamed row by row: the end of the file may be harmless
    bool sawEnd;
    char message[JMSG_LENGTH_MAX];
};

void onJpegError(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// libjpeg calls this as it reads the file, at least once for each row of blocks of every scan.
void onJpegProgress(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans) return;
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    errors->tooManyScans = true;
    std::longjmp(errors->jump, 1);
}

// What libjpeg will allocate for the decode at the chosen scale: the rows handed out and, for a
// file of several scans (progressive, or one component a scan), every coefficient of the image.
std::uint64_t jpegDecodeBytes(const jpeg_decompress_struct& cinfo) {
    std::uint64_t bytes = times(times(cinfo.output_width, cinfo.output_height), 3);
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            const jpeg_component_info& comp = cinfo.comp_info[c];
            const auto roundUp = [](std::uint64_t v, std::uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; };
            const std::uint64_t blocks = times(roundUp(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor)),
                                               roundUp(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor)));
            bytes = plus(bytes, times(blocks, sizeof(JBLOCK)));
        }
    }
    return bytes;
}

void onJpegMessage(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    // libjpeg pads a file that ends early with grey and calls it a warning; here it is an error.
    // Only while the rows stream in may the end come with every bit of the picture read: then
    // just the end marker is missing, and nothing more is heard. Had data been missing, the
    // decoder would complain next, so any later warning means the file was cut. Other
    // warnings are damage that libjpeg recovers from, and they stay silent.
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    const bool atEnd = cinfo->err->msg_code == JWRN_JPEG_EOF;
    if (atEnd && errors->readingScanlines && !errors->sawEnd) {
        errors->sawEnd = true;
    } else if (atEnd || errors->sawEnd) {
        errors->truncated = true;
        std::longjmp(errors->jump, 1);
    }
}

// The orientation tag of an EXIF block that starts with "Exif\0\0"; 1 when there is none.
int exifOrientation(const unsigned char* block, std::size_t size) {
    ExifData* exif = exif_data_new();
    if (exif == nullptr) return 1;
    // Read the tags as they are, without libexif's repairs.
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, block, static_cast<unsigned>(size));
    int orientation = 1;
    const ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data != nullptr &&
        entry->size >= 2) {
        orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    }
    exif_data_unref(exif);
    return orientation;
}

int exifOrientation(const jpeg_saved_marker_ptr markers) {
    for (auto m = markers; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        return exifOrientation(m->data, m->data_length);
    }
    return 1;
}

enum class JpegOutcome { decoded, truncated, failed, tooLarge, tooManyScans, noMemory };

// Everything libjpeg touches lives here, in the caller's frame, so that a longjmp back into
// readJpeg skips no destructor and finds no local changed behind its back.
struct JpegJob {
    std::FILE* file = nullptr;
    WorkingSize workingSide;
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    cv::Mat image;  // stored orientation
    int orientation = 1;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

void cmykToBgr(const unsigned char* cmyk, unsigned char* bgr, unsigned width, bool adobeInverted) {
    for (unsigned x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        // Adobe's files store 255 - ink; plain CMYK stores the ink itself.
        const unsigned c = adobeInverted ? cmyk[0] : 255u - cmyk[0];
        const unsigned m = adobeInverted ? cmyk[1] : 255u - cmyk[1];
        const unsigned y = adobeInverted ? cmyk[2] : 255u - cmyk[2];
        const unsigned k = adobeInverted ? cmyk[3] : 255u - cmyk[3];
        bgr[0] = static_cast<unsigned char>((y * k + 127) / 255);
        bgr[1] = static_cast<unsigned char>((m * k + 127) / 255);
        bgr[2] = static_cast<unsigned char>((c * k + 127) / 255);
    }
}

JpegOutcome readJpeg(JpegJob& job) {
    jpeg_decompress_struct& cinfo = job.cinfo;
    cinfo.err = jpeg_std_error(&job.errors.manager);
    job.errors.manager.error_exit = onJpegError;
    job.errors.manager.emit_message = onJpegMessage;
    if (setjmp(job.errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        if (job.errors.tooManyScans) return JpegOutcome::tooManyScans;
        return job.errors.truncated ? JpegOutcome::truncated : JpegOutcome::failed;
    }
    jpeg_create_decompress(&cinfo);
    // Past this libjpeg wants a backing store, which this build has not: it fails instead.
    cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
    job.progress.progress_monitor = onJpegProgress;
    cinfo.progress = &job.progress;
    jpeg_stdio_src(&cinfo, job.file);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);

    job.width = cinfo.image_width;
    job.height = cinfo.image_height;
    if (exceedsBound(job.width, job.height)) {
        jpeg_destroy_decompress(&cinfo);
        return JpegOutcome::tooLarge;
    }
    job.orientation = exifOrientation(cinfo.marker_list);

    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(reductionFor(job.width, job.height, job.workingSide));
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_calc_output_dimensions(&cinfo);
    if (jpegDecodeBytes(cinfo) > kMaxDecodeBytes) {
        jpeg_destroy_decompress(&cinfo);
        return JpegOutcome::tooLarge;
    }
    jpeg_start_decompress(&cinfo);
    // The arithmetic decoder pads a cut file with zeros without a word, so only Huffman data
    // gets the benefit of the doubt.
    job.errors.readingScanlines = cinfo.arith_code == FALSE;

    try {
        job.image.create(static_cast<int>(cinfo.output_height), static_cast<int>(cinfo.output_width), CV_8UC3);
    } catch (...) {
        jpeg_destroy_decompress(&cinfo);
        return JpegOutcome::noMemory;
    }
    JSAMPARRAY cmykRow = cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                            cinfo.output_width * 4, 1)
                              : nullptr;
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char* row = job.image.ptr(static_cast<int>(cinfo.output_scanline));
        if (cmyk) {
            jpeg_read_scanlines(&cinfo, cmykRow, 1);
            cmykToBgr(cmykRow[0], row, cinfo.output_width, cinfo.saw_Adobe_marker != 0);
        } else {
            JSAMPROW rows[1] = {row};
            jpeg_read_scanlines(&cinfo, rows, 1);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return JpegOutcome::decoded;
}

Decoded decodeJpeg(int fd, WorkingSize workingSide) {
    const int copy = ::dup(fd);
    std::FILE* file = copy < 0 ? nullptr : ::fdopen(copy, "rb");
    if (file == nullptr) {
        const int err = errno;
        if (copy >= 0) ::close(copy);
        return {{}, cannotOpen(err)};
    }
    JpegJob job;
    job.file = file;
    job.workingSide = workingSide;
    const JpegOutcome outcome = readJpeg(job);
    std::fclose(file);
    switch (outcome) {
        case JpegOutcome::decoded: return {applyOrientation(job.image, job.orientation), std::nullopt};
        case JpegOutcome::truncated: return {{}, kTruncated};
        case JpegOutcome::tooLarge: return {{}, tooLarge(job.width, job.height)};
        case JpegOutcome::tooManyScans:
            return {{}, "The JPEG file has more than " + std::to_string(kMaxJpegScans) + " scans, more than any camera or program writes."};
        case JpegOutcome::noMemory: return {{}, kNoMemory};
        case JpegOutcome::failed: break;
    }
    return {{}, std::string("The JPEG data could not be decoded: ") + job.errors.message + "."};
}

// ---- GIF, through giflib: the first frame, as a viewer shows it before the animation starts.

struct GifSource {
    int fd;
    std::uint64_t offset = 0;
};

int readGif(GifFileType* gif, GifByteType* buffer, int size) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t n = readAt(source->fd, source->offset, buffer, static_cast<std::size_t>(std::max(size, 0)));
    source->offset += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

// giflib reports an end of data like any other damage, so its code tells them apart.
Decoded gifFailure(const GifFileType* gif) {
    return {{}, gif->Error == D_GIF_ERR_READ_FAILED || gif->Error == D_GIF_ERR_EOF_TOO_SOON ? kTruncated : kDamaged};
}

Decoded decodeGif(int fd, WorkingSize workingSide) {
    GifSource source{fd};
    int error = 0;
    const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readGif, &error));
    if (!gif) return {{}, kNotImage};
    const auto width = static_cast<std::uint64_t>(std::max(gif->SWidth, 0));
    const auto height = static_cast<std::uint64_t>(std::max(gif->SHeight, 0));
    if (width == 0 || height == 0) return {{}, kNotImage};
    if (exceedsBound(width, height) || times(width, height) * 3 > kMaxDecodeBytes) return {{}, tooLarge(width, height)};

    // Transparent pixels show what is behind the picture: white, as on the album's page.
    cv::Mat canvas(static_cast<int>(height), static_cast<int>(width), CV_8UC3, cv::Scalar::all(255));
    int transparent = -1;
    for (;;) {
        GifRecordType record{};
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gifFailure(gif.get());
        if (record == TERMINATE_RECORD_TYPE) return {{}, kDamaged};  // no frame at all
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gifFailure(gif.get());
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 1) != 0)
                transparent = block[4];
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gifFailure(gif.get());
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gifFailure(gif.get());
        const GifImageDesc& frame = gif->Image;
        const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0) return {{}, kDamaged};
        // The frame's rows are decoded even where they lie outside the canvas.
        if (exceedsBound(static_cast<std::uint64_t>(frame.Width), static_cast<std::uint64_t>(frame.Height)))
            return {{}, tooLarge(static_cast<std::uint64_t>(frame.Width), static_cast<std::uint64_t>(frame.Height))};
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        const auto paint = [&](int y) {
            const int row = frame.Top + y;
            if (row < 0 || row >= canvas.rows) return;
            auto* out = canvas.ptr<cv::Vec3b>(row);
            for (int x = 0; x < frame.Width; ++x) {
                const int column = frame.Left + x;
                const int index = line[static_cast<std::size_t>(x)];
                if (column < 0 || column >= canvas.cols || index == transparent || index >= colours->ColorCount) continue;
                const GifColorType c = colours->Colors[index];
                out[column] = cv::Vec3b(c.Blue, c.Green, c.Red);
            }
        };
        // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
        static constexpr int kStart[] = {0, 4, 2, 1};
        static constexpr int kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < (frame.Interlace ? 4 : 1); ++pass) {
            for (int y = frame.Interlace ? kStart[pass] : 0; y < frame.Height; y += frame.Interlace ? kStep[pass] : 1) {
                if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return gifFailure(gif.get());
                paint(y);
            }
        }
        return {reduce(canvas, workingSide), std::nullopt};
    }
}

// ---- WebP's orientation, from the EXIF chunk of its extended container.

int webpOrientation(int fd, std::uint64_t fileSize) {
    // Chunks follow the 12-byte RIFF header, each with its size and padded to an even length;
    // the EXIF one comes after the picture. A file of countless tiny chunks is not searched to the end.
    std::uint64_t at = 12;
    for (int chunk = 0; chunk < 4096 && at + 8 <= fileSize; ++chunk) {
        unsigned char header[8];
        if (readAt(fd, at, header, 8) != 8) return 1;
        const std::uint64_t size = le32(header + 4);
        if (std::memcmp(header, "EXIF", 4) == 0) {
            if (size > 1 << 20 || at + 8 + size > fileSize) return 1;
            // Stored without the "Exif\0\0" that libexif looks for, though some writers add it.
            std::vector<unsigned char> block{'E', 'x', 'i', 'f', 0, 0};
            block.resize(6 + size);
            if (readAt(fd, at + 8, block.data() + 6, size) != size) return 1;
            if (size >= 6 && std::memcmp(block.data() + 6, "Exif\0\0", 6) == 0) block.erase(block.begin(), block.begin() + 6);
            return exifOrientation(block.data(), block.size());
        }
        at += 8 + size + (size & 1);
    }
    return 1;
}

// ---- Every other format, through OpenCV once its header has passed the size bound.

Decoded decodeOther(int fd, const std::vector<unsigned char>& head, std::uint64_t fileSize, WorkingSize workingSide) {
    const auto size = declaredDimensions(fd, head);
    if (!size || size->width == 0 || size->height == 0) return {{}, kNotImage};
    if (exceedsBound(size->width, size->height)) return {{}, tooLarge(size->width, size->height)};
    // Some decoders read the whole file into memory first, so it is counted too.
    const std::uint64_t bytes = plus(plus(times(size->width, size->height) * 3, size->scratch), fileSize);
    if (bytes > kMaxDecodeBytes) return {{}, tooLarge(size->width, size->height)};
    // Through the open descriptor, so the decoder reads the very file that was checked.
    cv::Mat image = cv::imread("/proc/self/fd/" + std::to_string(fd), cv::IMREAD_COLOR);
    if (image.empty()) return {{}, kDamaged};
    // OpenCV applies the orientation of JPEG and PNG files itself, not WebP's.
    if (webpDimensions(head)) image = applyOrientation(image, webpOrientation(fd, fileSize));
    return {reduce(image, workingSide), std::nullopt};
}

Decoded decodeChecked(const std::string& path, WorkingSize workingSide) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {{}, cannotOpen(errno)};
    if (S_ISDIR(info.st_mode)) return {{}, kFolder};
    if (!S_ISREG(info.st_mode)) return {{}, kNotRegular};

    // Non-blocking, so that a FIFO swapped in after the check cannot hold the open.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return {{}, cannotOpen(errno)};
    if (::fstat(fd.get(), &info) != 0) return {{}, cannotOpen(errno)};
    if (S_ISDIR(info.st_mode)) return {{}, kFolder};
    if (!S_ISREG(info.st_mode)) return {{}, kNotRegular};

    std::vector<unsigned char> head(4096);
    head.resize(readAt(fd.get(), 0, head.data(), head.size()));
    if (isJpeg(head)) return decodeJpeg(fd.get(), workingSide);
    if (startsWith(head, "GIF87a"sv) || startsWith(head, "GIF89a"sv)) return decodeGif(fd.get(), workingSide);
    return decodeOther(fd.get(), head, static_cast<std::uint64_t>(info.st_size), workingSide);
}

}  // namespace

int reductionFor(std::uint64_t width, std::uint64_t height, WorkingSize workingSide) {
    const std::uint64_t longest = std::max(width, height);
    const std::uint64_t shortest = std::min(width, height);
    const auto longSide = static_cast<std::uint64_t>(std::max(workingSide.longest, 1));
    const auto shortSide = static_cast<std::uint64_t>(std::max(workingSide.shortest, 1));
    for (const auto d : {std::uint64_t{8}, std::uint64_t{4}, std::uint64_t{2}}) {
        if ((longest + d - 1) / d >= longSide && (shortest + d - 1) / d >= shortSide) return static_cast<int>(d);
    }
    return 1;
}

cv::Mat applyOrientation(const cv::Mat& stored, int orientation) {
    cv::Mat upright;
    switch (orientation) {
        case 2: cv::flip(stored, upright, 1); break;
        case 3: cv::rotate(stored, upright, cv::ROTATE_180); break;
        case 4: cv::flip(stored, upright, 0); break;
        case 5: cv::transpose(stored, upright); break;
        case 6: cv::rotate(stored, upright, cv::ROTATE_90_CLOCKWISE); break;
        case 7: cv::transpose(stored, upright); cv::flip(upright, upright, -1); break;
        case 8: cv::rotate(stored, upright, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: return stored;
    }
    return upright;
}

Decoded decodeImage(const std::string& path, WorkingSize workingSide) {
    try {
        return decodeChecked(path, workingSide);
    } catch (const std::bad_alloc&) {
        return {{}, kNoMemory};
    } catch (const std::exception&) {
        return {{}, kDamaged};
    }
}

}  // namespace vudazuva
