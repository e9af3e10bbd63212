// CRC-32 as zip and PNG use it (reflected polynomial 0xEDB88320, initial and final value
// all ones): the manifest carries one per installed file, since the package format itself
// checks nothing of the entry data.
#pragma once

#include "platform/win32.h"

static const DWORD CRC32_INITIAL = 0;

// The CRC of the bytes that follow a run whose CRC was crc (CRC32_INITIAL for none yet).
DWORD UpdateCrc32(DWORD crc, const BYTE* bytes, DWORD count);
