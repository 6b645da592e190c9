#pragma once

#include <span>
#include <string>

namespace vudazuva {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::span<const unsigned char> bytes);

}  // namespace vudazuva
