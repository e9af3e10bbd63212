// The restart manager's session for one file: started, the file registered, the list of
// programs read, ended.
#include "runtime/holders.h"

#include "base/system_library.h"

namespace {

struct UniqueProcess {
    DWORD processId;
    FILETIME startTime;
};

// The restart manager's record of one program, in its published layout.
struct ProcessInfo {
    UniqueProcess process;
    WCHAR appName[256];
    WCHAR serviceShortName[64];
    int applicationType;
    DWORD appStatus;
    DWORD sessionId;
    BOOL restartable;
};

typedef DWORD(WINAPI* RmStartSessionProc)(DWORD* session, DWORD flags, WCHAR* key);
typedef DWORD(WINAPI* RmRegisterResourcesProc)(DWORD session, UINT files, LPCWSTR* names, UINT applications,
                                               UniqueProcess* processes, UINT services, LPCWSTR* serviceNames);
typedef DWORD(WINAPI* RmGetListProc)(DWORD session, UINT* needed, UINT* count, ProcessInfo* infos, DWORD* reasons);
typedef DWORD(WINAPI* RmEndSessionProc)(DWORD session);

const UINT LISTED = 4;

}  // namespace

void AddHolders(ReportLine* line, LPCWSTR path) {
    HMODULE library = LoadSystemLibrary(WIDE("\\rstrtmgr.dll"));
    if (library == nullptr) {
        return;
    }
    RmStartSessionProc start = LookUp<RmStartSessionProc>(library, "RmStartSession");
    RmRegisterResourcesProc add = LookUp<RmRegisterResourcesProc>(library, "RmRegisterResources");
    RmGetListProc list = LookUp<RmGetListProc>(library, "RmGetList");
    RmEndSessionProc end = LookUp<RmEndSessionProc>(library, "RmEndSession");
    DWORD session = 0;
    WCHAR key[33] = {};
    if (start != nullptr && add != nullptr && list != nullptr && end != nullptr && start(&session, 0, key) == 0) {
        // The restart manager takes the plain form of a path.
        LPCWSTR plain = path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\' ? path + 4 : path;
        ProcessInfo infos[LISTED];
        UINT needed = 0;
        UINT count = LISTED;
        DWORD reasons = 0;
        DWORD result = add(session, 1, &plain, 0, nullptr, 0, nullptr);
        if (result == 0) {
            result = list(session, &needed, &count, infos, &reasons);
        }
        if ((result == 0 || result == ERROR_MORE_DATA) && count > 0) {
            ReportLine names;
            ClearLine(&names);
            for (UINT i = 0; i < count && i < LISTED; ++i) {
                AddWide(&names, i > 0 ? RuntimeText(TEXT_LIST_SEPARATOR) : nullptr);
                infos[i].appName[255] = 0;
                AddWide(&names, infos[i].appName);
            }
            AddText(line, TEXT_IN_USE_BY, names.text);
        }
        end(session);
    }
    FreeLibrary(library);
}
