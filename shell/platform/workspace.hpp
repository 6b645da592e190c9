#pragma once
// The desktop's handlers for addresses: the default browser, the mail program, and so on.

#include <string>

namespace vellumo::platform {

class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens `url` in the user's default handler for it; false when none could take it.
    virtual bool openURL(const std::string& url) = 0;
};

}  // namespace vellumo::platform
