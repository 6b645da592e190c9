#include "app/app_delegate.hpp"

namespace vellumo {

// Handling vellumo: links is not built yet; the platform already delivers them here.
void AppDelegate::applicationOpenURL(const std::string& /*url*/) {}

}  // namespace vellumo
