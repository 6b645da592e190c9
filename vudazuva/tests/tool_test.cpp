// The loop of the command with a stand-in for the analyses, so that records the real
// analyses never make (a NaN) can be fed in. The real program is run in cli_test.cpp.
#include "tool.hpp"

#include <gtest/gtest.h>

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

TEST(VudazuvaLoop, NoPathsNoOutput) {
    bool called = false;
    EXPECT_EQ(runLoop({}, [&](const std::string&, Out&) { called = true; }), "");
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vudazuva
