// The stand-in's folder listings and library search calls, which the loader's sweep and its
// search path rest on: wildcard matching and the codes Windows gives, the built-in kernel32
// and the flags LoadLibraryExW refuses.
#include "package_test_support.h"
#include "tests/support/test_files.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

LPCWSTR P(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

class StandInSearch : public packagetest::StandInTest {
protected:
    // The names a listing of pattern gives, in order; the error when there is none.
    std::vector<std::string> List(const std::string& pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(P(host::ToWide(pattern)), &found);
        if (search == INVALID_HANDLE_VALUE) {
            if (error != nullptr) *error = GetLastError();
            return names;
        }
        do {
            names.push_back(host::ToUtf8(reinterpret_cast<const char16_t*>(found.cFileName)));
        } while (FindNextFileW(search, &found));
        EXPECT_RESULT(ERROR_NO_MORE_FILES, GetLastError());
        EXPECT_TRUE(FindClose(search));
        return names;
    }
};

TEST_F(StandInSearch, FindFileMatchesWildcardsWithoutCaseInNtfsOrder) {
    for (const char* name : {"QelB.tmp", "qela.TMP", "Qel.tmp", "xQel.tmp", "Qel1.tmpx", "notes.txt"}) {
        testfiles::WriteFileText(Path(name), "x");
    }
    fs::create_directory(Path("QelC.tmp"));
    struct {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"Qel*.tmp", {"Qel.tmp", "qela.TMP", "QelB.tmp", "QelC.tmp"}},
        {"Qel?.tmp", {"qela.TMP", "QelB.tmp", "QelC.tmp"}},
        {"*.txt", {"notes.txt"}},
        {"*", {".", "..", "notes.txt", "Qel.tmp", "Qel1.tmpx", "qela.TMP", "QelB.tmp", "QelC.tmp", "xQel.tmp"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.names, List(Path(c.pattern))) << c.pattern;
    }
    EXPECT_EQ(0u, host::OpenSearchCount());

    DWORD error = 0;
    EXPECT_TRUE(List(Path("none*"), &error).empty());
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, error);
    EXPECT_TRUE(List(Path("missing/*"), &error).empty());
    EXPECT_RESULT(ERROR_PATH_NOT_FOUND, error);
}

TEST_F(StandInSearch, FindFileDescribesFilesFoldersAndLinks) {
    testfiles::WriteFileText(Path("file"), "12345");
    host::SetAttributes(Path("file"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    fs::create_directory(Path("folder"));
    fs::create_directory_symlink(Path("folder"), Path("link"));
    WIN32_FIND_DATAW found;
    struct {
        const char* name;
        DWORD attributes;
        DWORD size;
    } cases[] = {
        {"file", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, 5},
        {"folder", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
    };
    for (const auto& c : cases) {
        HANDLE search = FindFirstFileW(P(WidePath(c.name)), &found);
        ASSERT_NE(INVALID_HANDLE_VALUE, search) << c.name;
        EXPECT_EQ(c.attributes, found.dwFileAttributes) << c.name;
        EXPECT_EQ(c.size, found.nFileSizeLow) << c.name;
        const FILETIME written = host::LastWriteTime(Path(c.name));
        if (std::string(c.name) != "link") {
            EXPECT_EQ(written.dwLowDateTime, found.ftLastWriteTime.dwLowDateTime) << c.name;
            EXPECT_EQ(written.dwHighDateTime, found.ftLastWriteTime.dwHighDateTime) << c.name;
        }
        EXPECT_FALSE(FindNextFileW(search, &found));
        EXPECT_RESULT(ERROR_NO_MORE_FILES, GetLastError());
        EXPECT_TRUE(FindClose(search));
        EXPECT_FALSE(FindClose(search));
        EXPECT_RESULT(ERROR_INVALID_HANDLE, GetLastError());
    }
}

TEST_F(StandInSearch, BuiltInKernel32HandsOutTheSearchCallsUnlessHidden) {
    const unsigned loaded = host::LoadedLibraryCount();
    HMODULE kernel = GetModuleHandleW(P(u"KERNEL32.DLL"));
    ASSERT_NE(nullptr, kernel);
    EXPECT_EQ(loaded, host::LoadedLibraryCount());
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    auto setDirectory = reinterpret_cast<SetDllDirectoryWProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetDllDirectoryW")));
    ASSERT_NE(nullptr, setDefault);
    ASSERT_NE(nullptr, setDirectory);
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "AddDllDirectory"));
    EXPECT_RESULT(ERROR_PROC_NOT_FOUND, GetLastError());

    EXPECT_FALSE(setDefault(0));
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(setDefault(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR));
    EXPECT_TRUE(setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_TRUE(setDirectory(P(u"")));
    const std::vector<host::SearchPathCall>& calls = host::GetRecords().searchPath;
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("SetDefaultDllDirectories", calls[2].function);
    EXPECT_EQ(LOAD_LIBRARY_SEARCH_SYSTEM32, calls[2].flags);
    EXPECT_EQ("SetDllDirectoryW", calls[3].function);
    EXPECT_EQ("", calls[3].path);

    host::HideKernelExport("SetDefaultDllDirectories");
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "SetDefaultDllDirectories"));
    EXPECT_NE(nullptr, GetProcAddress(kernel, "SetDllDirectoryW"));
}

// What LoadLibraryExW refuses before it looks for the file, as Windows does.
TEST_F(StandInSearch, LoadLibraryRefusesSearchFlagsThatDoNotApply) {
    const std::string library = Path("probe.so");
    fs::copy_file(QEL_STAND_IN_PROBE, library);
    const DWORD bothSearches = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    struct {
        const char* label;
        std::string path;
        DWORD flags;
        bool withoutDefaultDirectories;
        bool loads;
    } cases[] = {
        {"search_flags", library, bothSearches, false, true},
        {"altered_path", library, LOAD_WITH_ALTERED_SEARCH_PATH, false, true},
        {"search_and_altered_path", library, bothSearches | LOAD_WITH_ALTERED_SEARCH_PATH, false, false},
        {"system_search_and_altered_path", library, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_WITH_ALTERED_SEARCH_PATH, false,
         false},
        {"own_folder_of_a_relative_path", "probe.so", LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, false, false},
        {"search_flags_on_an_older_system", library, bothSearches, true, false},
        {"altered_path_on_an_older_system", library, LOAD_WITH_ALTERED_SEARCH_PATH, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host::Reset();
        if (c.withoutDefaultDirectories) {
            host::HideKernelExport("SetDefaultDllDirectories");
        }
        HMODULE module = LoadLibraryExW(P(host::ToWide(c.path)), nullptr, c.flags);
        EXPECT_EQ(c.loads, module != nullptr);
        if (module != nullptr) {
            EXPECT_TRUE(FreeLibrary(module));
        } else {
            EXPECT_RESULT(ERROR_INVALID_PARAMETER, GetLastError());
        }
    }
}

}  // namespace
