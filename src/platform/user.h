// Who the calling process runs as, for names of objects that belong to one user.
#pragma once

#include <string>

namespace dk::platform {

// The calling user's identity as text: the effective user id here. Two processes of one user
// get the same text, processes of different users different texts.
std::string currentUserIdentity();

}  // namespace dk::platform
