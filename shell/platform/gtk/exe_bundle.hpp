#pragma once
// The bundle of the running executable: <its folder>/../share/vellumo.

#include "platform/bundle.hpp"

namespace vellumo::platform::gtk {

class ExeBundle final : public Bundle {
public:
    // The resource folder of the executable found through /proc/self/exe.
    ExeBundle();
    explicit ExeBundle(std::filesystem::path resourcePath);

    std::filesystem::path resourcePath() const override { return resources_; }
    std::optional<std::string> infoString(std::string_view key) const override;

private:
    std::filesystem::path resources_;
    // The information file, read once: it does not change while the program runs.
    mutable std::optional<std::string> info_;
};

}  // namespace vellumo::platform::gtk
