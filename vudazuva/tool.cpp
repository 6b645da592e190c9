/*
 * Joins the analysis callback to the encoder and writes the resulting lines; the stream stays the
 * caller's, flushed here but not closed.
 */
#include "tool.hpp"

namespace vudazuva {

void writeRecords(std::span<const std::string> paths, const Encoder& enc, const AnalyzeFunction& analyze,
                  std::FILE* output) {
    for (const std::string& path : paths) {
        Out out{.file = path};
        analyze(path, out);
        std::optional<std::string> line = enc.encode(out);
        if (!line) continue;
        line->push_back('\n');
        std::fwrite(line->data(), 1, line->size(), output);
        std::fflush(output);
    }
}

}  // namespace vudazuva
