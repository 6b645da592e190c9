#pragma once

namespace vellumo {

// The background update check. Not built yet: it returns at once, and the background mode's
// time bound ends the process.
void checkForUpdate(bool ask);

}  // namespace vellumo
