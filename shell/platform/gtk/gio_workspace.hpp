#pragma once
// The desktop's default handlers through GIO (xdg-open's logic; the OpenURI portal in a sandbox).

#include "platform/workspace.hpp"

namespace vellumo::platform::gtk {

class GioWorkspace final : public Workspace {
public:
    bool openURL(const std::string& url) override;
};

}  // namespace vellumo::platform::gtk
