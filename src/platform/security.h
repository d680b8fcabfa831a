// What the kernel objects need of security descriptors (internal).
#pragma once

#include "platform/win32.h"

namespace dk::platform {

// Whether the attributes carry a descriptor whose DACL grants access to everyone: a DACL of this
// layer with an entry granting the world SID (S-1-1-0) and none denying it, or, as on Windows, a
// present but null DACL. Null attributes, no DACL (default security) or a DACL pointer this layer
// did not build grant nothing.
bool grantsEveryone(const SECURITY_ATTRIBUTES* attributes);

}  // namespace dk::platform
