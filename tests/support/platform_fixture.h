// A fixture for tests of code on the platform layer: named objects live under a private object
// root, and every test ends with nothing left behind (handles, threads, local memory), the clock
// reset and the system settings restored.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "platform/test_hooks.h"

namespace dk::test {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dklink-objects-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        objectRoot_ = pattern;
        platform::test::setObjectRoot(objectRoot_);
    }

    void TearDown() override {
        EXPECT_EQ(platform::test::openHandleCount(), 0u) << "handles left open";
        EXPECT_EQ(platform::test::runningThreadCount(), 0u) << "threads left running";
        EXPECT_EQ(platform::test::localAllocCount(), 0u) << "local memory left allocated";
        dk::clock::reset();
        platform::test::resetSystem();
        platform::test::setObjectRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(objectRoot_, ignored);
    }

    const std::string& objectRoot() const { return objectRoot_; }

private:
    std::string objectRoot_;
};

}  // namespace dk::test
