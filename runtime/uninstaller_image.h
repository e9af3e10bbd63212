// The uninstaller: a copy of the installer's own image without its archive. The writer puts
// `.qelarch` last, so the copy is the installer's bytes up to that section, with its header
// taken out of the section table (count, image size), no certificate table (a signature
// would no longer match) and the checksum made again. The loader and the runtime package in
// `.qelstub`, the version resource and the icons stay: the uninstaller is branded like the
// installer, and the runtime, finding no archive in its image, uninstalls.
#pragma once

#include "platform/win32.h"

// Writes the uninstaller made from the installer at installerPath to target, which must not
// exist. Returns 0, ERROR_BAD_EXE_FORMAT (193) when the installer's last section is not
// `.qelarch` or its headers are out of form, or the error of the file calls (a partly
// written target is deleted again).
DWORD WriteUninstallerImage(LPCWSTR installerPath, LPCWSTR target);
