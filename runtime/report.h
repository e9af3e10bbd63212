// What the standard runtime tells: a line of text built in a fixed buffer (ASCII pieces,
// UTF-16 pieces, numbers), written as UTF-8 to the /LOG file and shown in message boxes.
#pragma once

#include "platform/win32.h"
#include "runtime/texts.h"

static const DWORD REPORT_LINE_UNITS = 1024;

struct ReportLine {
    WCHAR text[REPORT_LINE_UNITS];
    DWORD length;  // the text is cut, never overrun, at REPORT_LINE_UNITS - 1
};

void ClearLine(ReportLine* line);
void AddAscii(ReportLine* line, const char* text);
void AddWide(ReportLine* line, LPCWSTR text);
// A path as people write it: without the \\?\ of the long form (\\?\UNC\ shown as \\).
void AddPath(ReportLine* line, LPCWSTR path);
void AddNumber(ReportLine* line, ULONGLONG value);
// "words (error N)" for a Windows error code, the words from the texts' table.
void AddError(ReportLine* line, DWORD code);
// A count for people: 6,080 (the separator from the texts' table).
void AddCount(ReportLine* line, ULONGLONG value);
// A size for people: bytes below 1 KB, else KB, MB or GB (of 1,024) with three significant
// digits, cut rather than rounded up (1.99 MB, 12.3 MB, 427 MB), as the system's folders
// show sizes.
void AddSize(ReportLine* line, ULONGLONG bytes);
// The text id from the table with %1, %2 and %3 replaced by the arguments (a null
// argument adds nothing).
void AddText(ReportLine* line, TextId id, LPCWSTR first = nullptr, LPCWSTR second = nullptr,
             LPCWSTR third = nullptr);

// The /LOG file: INVALID_HANDLE_VALUE when there is none; every write is best effort.
struct RuntimeLog {
    HANDLE file;
};

// Creates (or empties) the log file. Returns 0 or the error of CreateFileW.
DWORD OpenRuntimeLog(RuntimeLog* log, LPCWSTR path);
// Writes the line and a line break; nothing without a log.
void WriteLogLine(RuntimeLog* log, const ReportLine* line);
// Writes words followed by path (as AddPath shows it) as one line.
void WriteLogPath(RuntimeLog* log, const char* words, LPCWSTR path);
void CloseRuntimeLog(RuntimeLog* log);
