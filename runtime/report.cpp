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
    char text[21];
    FormatDecimal(value, text);
    AddAscii(line, text);
}

void AddError(ReportLine* line, DWORD code) {
    ReportLine number;
    ClearLine(&number);
    AddNumber(&number, code);
    AddText(line, TEXT_ERROR, number.text, RuntimeText(ErrorTextId(code)));
}

void AddCount(ReportLine* line, ULONGLONG value) {
    ReportLine digits;
    ClearLine(&digits);
    AddNumber(&digits, value);
    for (DWORD i = 0; i < digits.length; ++i) {
        if (i > 0 && (digits.length - i) % 3 == 0) {
            AddWide(line, RuntimeText(TEXT_THOUSANDS_SEPARATOR));
        }
        WCHAR digit[2] = {digits.text[i], 0};
        AddWide(line, digit);
    }
}

void AddSize(ReportLine* line, ULONGLONG bytes) {
    ReportLine number;
    ClearLine(&number);
    if (bytes == 1) {
        AddText(line, TEXT_SIZE_ONE_BYTE);
        return;
    }
    if (bytes < 1024) {
        AddCount(&number, bytes);
        AddText(line, TEXT_SIZE_BYTES, number.text);
        return;
    }
    TextId unit = TEXT_SIZE_KB;
    ULONGLONG scale = 1024;
    if (bytes >= (1ull << 30)) {
        unit = TEXT_SIZE_GB;
        scale = 1ull << 30;
    } else if (bytes >= (1ull << 20)) {
        unit = TEXT_SIZE_MB;
        scale = 1ull << 20;
    }
    // Hundredths of the unit, cut; then as many decimals as keep three digits.
    ULONGLONG hundredths = bytes / scale * 100 + bytes % scale * 100 / scale;
    ULONGLONG whole = hundredths / 100;
    AddCount(&number, whole);
    if (whole < 100) {
        AddWide(&number, RuntimeText(TEXT_DECIMAL_POINT));
        if (whole < 10) {
            AddNumber(&number, hundredths / 10 % 10);
            AddNumber(&number, hundredths % 10);
        } else {
            AddNumber(&number, hundredths / 10 % 10);
        }
    }
    AddText(line, unit, number.text);
}

void AddText(ReportLine* line, TextId id, LPCWSTR first, LPCWSTR second, LPCWSTR third) {
    LPCWSTR text = RuntimeText(id);
    const LPCWSTR arguments[3] = {first, second, third};
    for (DWORD i = 0; text[i] != 0; ++i) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '3') {
            AddWide(line, arguments[text[i + 1] - '1']);
            ++i;
            continue;
        }
        WCHAR unit[2] = {text[i], 0};
        AddWide(line, unit);
    }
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

void WriteLogPath(RuntimeLog* log, const char* words, LPCWSTR path) {
    ReportLine line;
    ClearLine(&line);
    AddAscii(&line, words);
    AddPath(&line, path);
    WriteLogLine(log, &line);
}

void CloseRuntimeLog(RuntimeLog* log) {
    if (log->file != INVALID_HANDLE_VALUE) {
        CloseHandle(log->file);
    }
    log->file = INVALID_HANDLE_VALUE;
}
