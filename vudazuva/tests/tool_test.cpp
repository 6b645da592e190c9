// The loop of the command with a stand-in for the analyses, so that records the real
// analyses never make (a NaN) can be fed in. The real program is run in cli_test.cpp.
#include "tool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vudazuva {
namespace {

std::string runLoop(const std::vector<std::string>& paths, const AnalyzeFunction& analyze) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    writeRecords(paths, Encoder(), analyze, stream);
    // Closing comes before the buffer is read, because open_memstream only guarantees the pointer
    // and size after a flush or close. The buffer then belongs to the caller, who must free it.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(VudazuvaLoop, OneLinePerPathInOrderAndNoneForARecordThatCannotBeEncoded) {
    std::vector<std::string> seen;
    const auto analyze = [&](const std::string& path, Out& out) {
        seen.push_back(path);
        EXPECT_EQ(out.file, path) << "a fresh record for each path";
        EXPECT_TRUE(out.labels.empty() && out.faces.empty() && !out.subject && !out.print && !out.error);
        // The NaN leaves this record without a line, yet the path still shows up in `seen`, and
        // "b" after it is written as usual.
        if (path == "nan") out.labels["x"] = std::numeric_limits<float>::quiet_NaN();
        if (path == "b") out.labels["dog"] = 0.5f;
    };
    const std::string text = runLoop({"a", "nan", "b", "a"}, analyze);
    EXPECT_EQ(text,
              "{\"file\":\"a\",\"labels\":{},\"faces\":[]}\n"
              "{\"file\":\"b\",\"labels\":{\"dog\":0.5},\"faces\":[]}\n"
              "{\"file\":\"a\",\"labels\":{},\"faces\":[]}\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "nan", "b", "a"}));
}

TEST(VudazuvaLoop, EachLineIsFlushedBeforeTheNextPathIsAnalysed) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Reader and writer share one thread, so a blocking read on the still empty pipe would wait
    // forever. Non-blocking, it returns -1, recorded below as an empty string.
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::FILE* stream = ::fdopen(ends[1], "w");
    std::vector<char> buffer(1 << 16);
    // The 65536 bytes hold far more than these records, so a line reaches the pipe before the
    // close only through an explicit flush.
    std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());  // fully buffered, as a pipe would be

    std::vector<std::string> arrivedBefore;
    // Each call collects what arrived since the previous one: nothing before "a", then the whole
    // line of "a" before "b".
    const auto analyze = [&](const std::string&, Out&) {
        char text[4096];
        const ssize_t n = ::read(ends[0], text, sizeof text);
        arrivedBefore.push_back(n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string());
    };
    writeRecords(std::vector<std::string>{"a", "b"}, Encoder(), analyze, stream);
    std::fclose(stream);
    ::close(ends[0]);
    EXPECT_EQ(arrivedBefore, (std::vector<std::string>{"", "{\"file\":\"a\",\"labels\":{},\"faces\":[]}\n"}));
}

TEST(VudazuvaLoop, NoPathsNoOutput) {
    bool called = false;
    EXPECT_EQ(runLoop({}, [&](const std::string&, Out&) { called = true; }), "");
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vudazuva
