// Splits the command line into tokens at blanks and tabs; a quote opens a run that holds
// blanks up to its closing quote, which must end the token.
#include "runtime/options.h"

#include "base/heap.h"
#include "runtime/text.h"

namespace {

bool IsBlank(WCHAR unit) {
    return unit == ' ' || unit == '\t';
}

// The program token: quoted up to its closing quote, else up to the first blank.
LPCWSTR SkipProgramToken(LPCWSTR at) {
    if (*at == '"') {
        ++at;
        while (*at != 0 && *at != '"') {
            ++at;
        }
        return *at == '"' ? at + 1 : at;
    }
    while (*at != 0 && !IsBlank(*at)) {
        ++at;
    }
    return at;
}

struct Token {
    LPCWSTR begin;
    LPCWSTR end;
    bool badQuotes;
};

// The token from at; a quote inside it runs to the next quote, and only a blank or the end
// may follow that.
Token NextToken(LPCWSTR at) {
    Token token = {at, at, false};
    while (*at != 0 && !IsBlank(*at)) {
        if (*at == '"') {
            ++at;
            while (*at != 0 && *at != '"') {
                ++at;
            }
            if (*at != '"') {
                token.badQuotes = true;
                break;
            }
            ++at;
            if (*at != 0 && !IsBlank(*at)) {
                token.badQuotes = true;
                while (*at != 0 && !IsBlank(*at)) {
                    ++at;
                }
                break;
            }
            break;
        }
        ++at;
    }
    token.end = at;
    return token;
}

bool StartsWithNoCase(const Token& token, const char* name, DWORD length) {
    if (static_cast<DWORD>(token.end - token.begin) < length) {
        return false;
    }
    WCHAR wide[16];  // the longest option name
    for (DWORD i = 0; i < length; ++i) {
        wide[i] = static_cast<WCHAR>(name[i]);
    }
    return EqualNoCase(token.begin, length, wide, length);
}

// The value after a name=, without its quotes when it is quoted whole. Null with fault set
// when it is empty or badly quoted.
LPWSTR ValueOf(const Token& token, DWORD nameLength, bool quoteRequired, OptionsFault* fault) {
    LPCWSTR begin = token.begin + nameLength;
    LPCWSTR end = token.end;
    if (token.badQuotes) {
        *fault = OPTIONS_BAD_QUOTES;
        return nullptr;
    }
    bool quoted = end - begin >= 2 && *begin == '"' && end[-1] == '"';
    for (LPCWSTR at = quoted ? begin + 1 : begin; at < (quoted ? end - 1 : end); ++at) {
        if (*at == '"') {
            *fault = OPTIONS_BAD_QUOTES;
            return nullptr;
        }
    }
    if (quoteRequired && !quoted) {
        *fault = OPTIONS_BAD_QUOTES;
        return nullptr;
    }
    if (quoted) {
        ++begin;
        --end;
    }
    if (begin == end) {
        *fault = OPTIONS_EMPTY_VALUE;
        return nullptr;
    }
    LPWSTR copy = CopyWide(begin, static_cast<DWORD>(end - begin));
    if (copy == nullptr) {
        *fault = OPTIONS_NO_MEMORY;
    }
    return copy;
}

void Replace(LPWSTR* slot, LPWSTR value) {
    FreeBlock(*slot);
    *slot = value;
}

DWORD Refuse(RuntimeOptions* options, OptionsFault fault, const Token& token) {
    options->fault = fault;
    if (fault == OPTIONS_NO_MEMORY) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    options->faultToken = CopyWide(token.begin, static_cast<DWORD>(token.end - token.begin));
    return ERROR_INVALID_PARAMETER;
}

// After a refused token, the rest of the line is read for /LOG= alone, so that the refusal
// still reaches the log the user asked for.
void FindLogAfter(LPCWSTR at, RuntimeOptions* options) {
    for (;;) {
        while (IsBlank(*at)) {
            ++at;
        }
        if (*at == 0) {
            return;
        }
        Token token = NextToken(at);
        at = token.end;
        if (!token.badQuotes && token.end - token.begin >= 2 && token.begin[0] == '"' && token.end[-1] == '"') {
            ++token.begin;
            --token.end;
        }
        OptionsFault ignored = OPTIONS_OK;
        if (StartsWithNoCase(token, "/log=", 5)) {
            LPWSTR value = ValueOf(token, 5, false, &ignored);
            if (value != nullptr) {
                Replace(&options->logPath, value);
            }
        }
    }
}

}  // namespace

namespace {

DWORD RefuseAndFindLog(RuntimeOptions* options, OptionsFault fault, const Token& token) {
    DWORD result = Refuse(options, fault, token);
    if (result == ERROR_INVALID_PARAMETER) {
        FindLogAfter(token.end, options);
    }
    return result;
}

}  // namespace

DWORD ParseRuntimeOptions(LPCWSTR commandLine, RuntimeOptions* options) {
    RuntimeOptions empty = {};
    *options = empty;
    if (commandLine == nullptr) {
        options->fault = OPTIONS_NO_INSTALLER;
        return ERROR_INVALID_PARAMETER;
    }
    LPCWSTR at = SkipProgramToken(commandLine);
    for (;;) {
        while (IsBlank(*at)) {
            ++at;
        }
        if (*at == 0) {
            break;
        }
        Token token = NextToken(at);
        at = token.end;
        // A whole option in quotes ("/DIR=C:\a b") is read as the option inside them.
        if (!token.badQuotes && token.end - token.begin >= 2 && token.begin[0] == '"' && token.end[-1] == '"') {
            ++token.begin;
            --token.end;
            for (LPCWSTR inside = token.begin; inside < token.end; ++inside) {
                token.badQuotes = token.badQuotes || *inside == '"';
            }
        }
        DWORD length = static_cast<DWORD>(token.end - token.begin);
        OptionsFault fault = OPTIONS_OK;
        if (length == 2 && StartsWithNoCase(token, "/s", 2)) {
            options->silent = true;
        } else if (length == 2 && StartsWithNoCase(token, "/?", 2)) {
            options->usage = true;
        } else if (length == 10 && StartsWithNoCase(token, "/downgrade", 10)) {
            options->downgrade = true;
        } else if (StartsWithNoCase(token, "/dir=", 5)) {
            LPWSTR value = ValueOf(token, 5, false, &fault);
            if (value == nullptr) {
                return RefuseAndFindLog(options, fault, token);
            }
            Replace(&options->folder, value);
        } else if (StartsWithNoCase(token, "/cleanup=", 9)) {
            LPWSTR value = ValueOf(token, 9, false, &fault);
            if (value == nullptr) {
                return Refuse(options, fault, token);
            }
            Replace(&options->cleanup, value);
        } else if (StartsWithNoCase(token, "/log=", 5)) {
            LPWSTR value = ValueOf(token, 5, false, &fault);
            if (value == nullptr) {
                return RefuseAndFindLog(options, fault, token);
            }
            Replace(&options->logPath, value);
        } else if (StartsWithNoCase(token, "/d:", 3)) {
            LPWSTR value = ValueOf(token, 3, true, &fault);
            if (value == nullptr) {
                return RefuseAndFindLog(options, fault, token);
            }
            Replace(&options->installerPath, value);
        } else {
            return RefuseAndFindLog(options, token.badQuotes ? OPTIONS_BAD_QUOTES : OPTIONS_UNKNOWN, token);
        }
    }
    if (options->installerPath == nullptr) {
        options->fault = OPTIONS_NO_INSTALLER;
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

void FreeRuntimeOptions(RuntimeOptions* options) {
    FreeBlock(options->folder);
    FreeBlock(options->logPath);
    FreeBlock(options->installerPath);
    FreeBlock(options->faultToken);
    FreeBlock(options->cleanup);
    options->cleanup = nullptr;
    options->folder = nullptr;
    options->logPath = nullptr;
    options->installerPath = nullptr;
    options->faultToken = nullptr;
}
