// qelpack build's options for the product's life on the target: its id, publisher and web
// page, the scope it installs for, and its shortcuts, turned into the manifest's product
// lines.
#pragma once

#include "tools/qelpack/commands.h"
#include "writer/manifest.h"

namespace qelpack {

// Fills product from the options (after the manifest's name and default folder are set; a
// user scope without --install-dir changes the default folder). Without
// --product-id the id is derived from the publisher and the product name. Throws UsageError
// for a malformed value.
void ApplyProductOptions(const Arguments& args, writer::ManifestInfo& manifest, writer::ManifestProductInfo& product);

// After the installer is written: the note on stderr that gives a derived id.
void NoteDerivedProductId(const Arguments& args, const writer::ManifestProductInfo& product);

}  // namespace qelpack
