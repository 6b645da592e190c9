#include "update/update_check.hpp"

namespace vellumo {

void checkForUpdate(const platform::BackgroundServices& /*services*/, const ProcessValues& /*values*/, bool /*ask*/) {}

}  // namespace vellumo
