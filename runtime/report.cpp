// Report lines and the UTF-8 log file.
#include "runtime/report.h"

#include "runtime/text.h"

void ClearLine(ReportLine* line) {
    line->length = 0;
    line->text[0] = 0;
}

void AddWide(ReportLine* line, LPCWSTR text) {
    for (DWORD i = 0; text != nullptr && text[i] != 0 && line->length < REPORT_LINE_UNITS - 1; ++i) {
        // A pair of surrogates is never cut in two at the end of the line.
        bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (pair && line->length + 2 > REPORT_LINE_UNITS - 1) {
            break;
        }
        line->text[line->length++] = text[i];
        if (pair) {
            line->text[line->length++] = text[++i];
        }
    }
    line->text[line->length] = 0;
}

void AddPath(ReportLine* line, LPCWSTR path) {
    if (path != nullptr && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\') {
        bool unc = (path[4] == 'U' || path[4] == 'u') && (path[5] == 'N' || path[5] == 'n') &&
                   (path[6] == 'C' || path[6] == 'c') && path[7] == '\\';
        if (unc) {
            AddAscii(line, "\\\\");
            path += 8;
        } else {
            path += 4;
        }
    }
    AddWide(line, path);
}

void AddAscii(ReportLine* line, const char* text) {
    for (DWORD i = 0; text[i] != 0 && line->length < REPORT_LINE_UNITS - 1; ++i) {
        line->text[line->length++] = static_cast<WCHAR>(static_cast<BYTE>(text[i]));
    }
    line->text[line->length] = 0;
}

void AddNumber(ReportLine* line, ULONGLONG value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    for (int i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = 0;
    AddAscii(line, text);
}

namespace {

const char* ErrorWords(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_PATH_NOT_FOUND: return "path not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERROR_INVALID_DATA: return "the installer's archive is damaged";
    case ERROR_SHARING_VIOLATION: return "the file is in use";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return "the disk is full";
    case ERROR_INVALID_PARAMETER: return "bad command line";
    case ERROR_ALREADY_EXISTS: return "already exists";
    case ERROR_DIRECTORY: return "not a folder";
    case ERROR_CANCELLED: return "cancelled";
    case ERROR_FILENAME_EXCED_RANGE: return "the path is too long for this folder";
    case ERROR_INSTALL_ALREADY_RUNNING: return "another setup is running in this folder";
    case ERROR_REPARSE_POINT_ENCOUNTERED: return "a link stands in the folder";
    case ERROR_CAN_NOT_COMPLETE: return "an interrupted setup could not be taken back";
    default: return "system error";
    }
}

}  // namespace

void AddError(ReportLine* line, DWORD code) {
    AddAscii(line, "error ");
    AddNumber(line, code);
    AddAscii(line, " (");
    AddAscii(line, ErrorWords(code));
    AddAscii(line, ")");
}

DWORD OpenRuntimeLog(RuntimeLog* log, LPCWSTR path) {
    log->file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    return log->file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

void WriteLogLine(RuntimeLog* log, const ReportLine* line) {
    if (log->file == INVALID_HANDLE_VALUE) {
        return;
    }
    // A UTF-16 unit takes at most three UTF-8 bytes.
    BYTE bytes[REPORT_LINE_UNITS * 3 + 2];
    DWORD count = WideToUtf8(line->text, line->length, bytes);
    bytes[count++] = '\r';
    bytes[count++] = '\n';
    DWORD written = 0;
    WriteFile(log->file, bytes, count, &written, nullptr);
}

void CloseRuntimeLog(RuntimeLog* log) {
    if (log->file != INVALID_HANDLE_VALUE) {
        CloseHandle(log->file);
    }
    log->file = INVALID_HANDLE_VALUE;
}
