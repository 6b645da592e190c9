#pragma once

#include "out.hpp"

#include <string>

namespace vudazuva {

namespace vision {
class Analyzer;
}

// Fills `out`, which still has its initial values, for the image at `path`: labels, faces,
// subject and print, or else error. A file that cannot be read gets its own sentence; an
// analyzer whose models did not load gets its load error. Never throws.
void analyze(const std::string& path, Out& out, vision::Analyzer& analyzer);

}  // namespace vudazuva
