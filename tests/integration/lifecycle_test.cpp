// A host's view: only the public header, an object from DKLL_GetObject, the simulated camera.
#include <gtest/gtest.h>

#include "dklink/dklink.h"
#include "support/camera_route.h"

namespace {

// Over every road to the camera that camera_route.h chooses.
class HostLifecycle : public ::testing::TestWithParam<dk::test::Route> {};

TEST_P(HostLifecycle, OpensClosesAndReopensTheSimulatedCamera) {
    const dk::test::CameraRoute route(GetParam(), "cam0");
    const char* path = route.path().c_str();
    dkLLCommObject* camera = DKLL_GetObject();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->noOperation(0), dkOK);
    EXPECT_EQ(camera->openPort(path), dkOK);
    EXPECT_EQ(camera->waitForIdle(0, 0, 0), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    EXPECT_EQ(camera->openPort(path), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    DKLL_DeleteObject(camera);
}

INSTANTIATE_TEST_SUITE_P(Routes, HostLifecycle, dk::test::testRoutes(), dk::test::routeTestName);

TEST(HostPath, APathNoDeviceAnswersIsNotOpened) {
    dkLLCommObject* camera = DKLL_GetObject();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->openPort("nowhere:cam0"), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_EQ(camera->closePort(), dkOK);
    DKLL_DeleteObject(camera);
}

}  // namespace
