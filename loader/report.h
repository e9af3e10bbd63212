// The loader's one way of telling the user about a failure: an 8-bit message formatted in
// the manner of wvsprintfA, sent to the debugger output and shown in a message box.
#pragma once

#include "platform/win32.h"

static const DWORD REPORT_BUFFER_SIZE = 1032;
static const int REPORT_FORMAT_LIMIT = 1024;  // wvsprintfA writes at most this much, NUL included
static const UINT REPORT_STYLE = MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION;

void ReportError(LPCSTR format, ...);
// The text of the latest report; kept in static storage for the rest of the run.
const char* LastReport();
