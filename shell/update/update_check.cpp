#include "update/update_check.hpp"

namespace vellumo {

void checkForUpdate(bool /*ask*/) {}

}  // namespace vellumo
