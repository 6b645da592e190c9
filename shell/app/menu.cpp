#include "app/app_delegate.hpp"

namespace vellumo {

// The Italian menu bar is not built yet; the launch sequence already calls it in its place.
void AppDelegate::buildMenu() {}

}  // namespace vellumo
