// The launch sequence: the whole life of the loader process, from the library search path
// and the system directory as current directory to ExitProcess with the runtime library's
// result or a fixed code.
#pragma once

#include "platform/win32.h"

static const UINT EXIT_RUNTIME_FAILED = 249;
static const UINT EXIT_UNSUPPORTED_OS = 253;
static const UINT EXIT_BAD_IMAGE = 254;
static const UINT EXIT_SYSTEM_ERROR = 255;

// Runs every step and ends the process; never returns.
[[noreturn]] void RunLaunchSequence();

// The random part of the temporary file name: the complement of the XOR of the five values.
DWORD TempNameValue(DWORD processId, DWORD threadId, DWORD ticks, FILETIME systemTime);
