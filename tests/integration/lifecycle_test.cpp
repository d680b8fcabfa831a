// A host's view: only the public header, an object from DKLL_GetObject, the simulated camera.
#include <gtest/gtest.h>

#include "dklink/dklink.h"

namespace {

TEST(HostLifecycle, OpensClosesAndReopensTheSimulatedCamera) {
    dkLLCommObject* camera = DKLL_GetObject();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->noOperation(0), dkOK);
    EXPECT_EQ(camera->openPort("sim:cam0"), dkOK);
    EXPECT_EQ(camera->waitForIdle(0, 0, 0), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    EXPECT_EQ(camera->openPort("sim:cam0"), dkOK);
    EXPECT_EQ(camera->closePort(), dkOK);
    DKLL_DeleteObject(camera);
}

TEST(HostLifecycle, APathNoDeviceAnswersIsNotOpened) {
    dkLLCommObject* camera = DKLL_GetObject();
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->openPort("nowhere:cam0"), dkLLERROR_PORT_NOT_OPEN);
    EXPECT_EQ(camera->closePort(), dkOK);
    DKLL_DeleteObject(camera);
}

}  // namespace
