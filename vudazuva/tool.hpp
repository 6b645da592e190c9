#pragma once
// The loop of the command: one record per path, one line per record.

#include "encoder.hpp"
#include "out.hpp"

#include <cstdio>
#include <functional>
#include <span>
#include <string>

namespace vudazuva {

using AnalyzeFunction = std::function<void(const std::string& path, Out& out)>;

// For each path in order: a fresh record, analysed, encoded, written with one line feed and
// flushed at once, so a reader has each result while later images are still being analysed.
// A record that cannot be encoded gets no line, and the loop goes on.
void writeRecords(std::span<const std::string> paths, const Encoder& enc, const AnalyzeFunction& analyze,
                  std::FILE* output);

}  // namespace vudazuva
