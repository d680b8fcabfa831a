/*
 * Gives the effective user id as decimal text, such as "1000".
 */
#include "platform/user.h"

#include <unistd.h>

namespace dk::platform {

std::string currentUserIdentity() { return std::to_string(::geteuid()); }

}  // namespace dk::platform
