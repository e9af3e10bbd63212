// The CRC-32 is liblzma's, which every build links for the decoder already: it picks the
// fastest form the processor has (carry-less multiplication where there is one, tables
// otherwise), and the installation checks every byte it writes while the user waits.
#include "package/crc32.h"

#include <lzma.h>

DWORD UpdateCrc32(DWORD crc, const BYTE* bytes, DWORD count) {
    return count == 0 ? crc : lzma_crc32(bytes, count, crc);
}
