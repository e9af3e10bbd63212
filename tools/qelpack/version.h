// The version of qelpack, the one place it is kept: --version prints it.
#pragma once

namespace qelpack {

static const char VERSION[] = "1.0.0";

}  // namespace qelpack
