// Finds a section of the loader's own image by name and gives its file offset. The walk
// itself lives in the bottom layer, where the standard runtime uses it too.
#pragma once

#include "base/section_walk.h"
