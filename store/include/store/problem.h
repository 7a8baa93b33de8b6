// The store's user-facing failures are the native side's one Problem record:
// a message-catalog key, its named values (a download's host, for example)
// and a detail text.
#pragma once

#include "library/problem.h"

namespace sorvat::store {

using Problem = sorvat::Problem;

}  // namespace sorvat::store
