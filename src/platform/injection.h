// Failure injection (internal): the checks that the creation and allocation calls make.
#pragma once

#include "platform/test_hooks.h"

namespace dk::platform {

// Counts one call of `resource` made by the calling thread; true when that call must fail.
bool injectedFailure(test::Resource resource);

// Consumes one pending failure of `step` (set by any thread); true when the step must fail.
bool securityStepFails(test::SecurityStep step);

}  // namespace dk::platform
