#pragma once
// A test with an AppDelegate on the platform doubles and the product's process-wide values.

#include "app/app_delegate.hpp"
#include "doubles/fake_platform.hpp"

#include <gtest/gtest.h>

namespace vellumo::testing {

class DelegateTest : public ::testing::Test {
protected:
    FakePlatform platform;
    ProcessValues values = makeProcessValues(4860, "updates.example.org", "~/.local/share/Vellumo/server.log");
    AppDelegate delegate{platform.services(), values};
};

}  // namespace vellumo::testing
