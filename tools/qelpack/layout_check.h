// qelpack verify's check of where the two package sections lie in an installer's file:
// the rules that the writer's section placement follows.
#pragma once

#include "tools/qelpack/examine.h"

#include <string>

namespace qelpack {

// "" when .qelstub and .qelarch start at file offsets that are multiples of 4096, each
// right where the raw data of the section before it ends (the padding belongs to that
// section, no byte lies outside every section), .qelstub's raw size is its package rounded
// up to 4096 and .qelarch's its package rounded up to the file alignment; else the first
// rule broken, as a sentence.
std::string PackageLayoutFault(const FileInfo& info, const PackageInfo& stub, const PackageInfo& arch);

}  // namespace qelpack
