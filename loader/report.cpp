// Error reports: formatted with 8-bit calls only, so that they work even on a system that
// lacks the wide-character calls, which is one of the failures they report.
#include "loader/report.h"

#include <stdarg.h>

namespace {

char messageBuffer[REPORT_BUFFER_SIZE];

}  // namespace

void ReportError(LPCSTR format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The formatter writes at most 1024 bytes, its NUL included, into the 1032-byte buffer.
    wvsprintfA(messageBuffer, format, arguments);
    va_end(arguments);
    OutputDebugStringA(messageBuffer);
    MessageBoxA(nullptr, messageBuffer, "Loader", REPORT_STYLE);
}

const char* LastReport() {
    return messageBuffer;
}
