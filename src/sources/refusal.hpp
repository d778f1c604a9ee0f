// The kind of error a protocol gives when the device refused the request's credentials (an
// unknown user, a wrong pass phrase): the device was heard, but nothing it serves was read, so a
// test of the device does not pass on it.
#pragma once

#include "base/error.hpp"

namespace tarveloquin::sources {

inline constexpr base::ErrorKind kCredentialsRefused{"credentials refused"};

}  // namespace tarveloquin::sources
