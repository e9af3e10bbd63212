// Tests of the entry in the system's list of installed programs over the stand-in's
// registry: every value with its type under the scope's root, an upgrade over an older
// entry, a failure at each value (a key of its own making goes again), a system without
// advapi32 or one of its calls, removal, and the strict reading of InstallLocation.
#include "runtime/uninstall_entry.h"

#include "base/heap.h"
#include "standin/host_seam.h"
#include "result_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the calls that write, remove and read a programs-list entry against the host's simulated
// registry. The calls under test are given the product id, while the checks read the finished key
// path through the host helpers, so the two constants below must name the same product.
// SampleEntry supplies a complete valid entry, and tests for upgrades and refusals change single
// fields of it. The fixture resets the host before each test and notes how many libraries are
// loaded, which ExpectNothingLeft later uses to find a leaked library or key handle. The date and
// size conversions at the end need no host and run without the fixture.
const char KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
// Must stay equal to the last part of KEY. If they differed, the checks that a key does not exist
// would pass without testing anything.
const std::u16string ID = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The pointer leads into the string's own buffer, so the string must outlive each use and stay
// unchanged meanwhile. A temporary passed here is good only until the end of the full expression.
LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// Owns the texts that its entry points at. Copying only the entry is fine while the sample lives,
// but a copied SampleEntry would still point into the strings of the one it was copied from.
struct SampleEntry {
    std::u16string name = u"Exämple Product";
    std::u16string version = u"1.2.0.0";
    std::u16string publisher = u"Example Maker";
    std::u16string icon = u"C:\\Program Files\\Exämple Product\\uninstall.exe,0";
    std::u16string location = u"C:\\Program Files\\Exämple Product";
    std::u16string uninstall = u"\"C:\\Program Files\\Exämple Product\\uninstall.exe\"";
    std::u16string quiet = u"\"C:\\Program Files\\Exämple Product\\uninstall.exe\" /S";
    std::u16string url = u"https://example.invalid/";
    UninstallEntry entry = {};

    SampleEntry() {
        // Filled by position: the id, then eight texts, then the size that is read back as
        // EstimatedSize. The texts share one type, so two of them swapped here would still compile
        // and land under each other's value names.
        entry = {W(ID), W(name), W(version), W(publisher), W(icon), W(location), W(uninstall), W(quiet), W(url),
                 12345, {}};
        std::u16string date = u"20261219";
        // Nine units are the eight digits and the closing NUL.
        std::memcpy(entry.installDate, date.c_str(), 9 * sizeof(WCHAR));
    }
};

// Gives a REG_DWORD's value, or 0xDEADBEEF when the value is missing, has another type or is not
// four bytes long. A failed comparison then shows that marker instead of a plausible small number.
DWORD Number(HKEY root, const char* name) {
    host::RegistryData value;
    if (!host::ReadRegistryValue(root, KEY, name, &value) || value.type != REG_DWORD || value.data.size() != 4) {
        return 0xDEADBEEFu;
    }
    // The lowest byte comes first: 12345 is 0x3039 and is stored as 39 30 00 00. The top byte is
    // widened to DWORD before its shift because a BYTE is promoted to int, where a set top bit
    // would run into the sign.
    return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (static_cast<DWORD>(value.data[3]) << 24);
}

// 0xFFFFFFFF means that the value or its key is missing; the upgrade test relies on this to prove
// that a value was deleted.
DWORD TypeOf(HKEY root, const char* name) {
    host::RegistryData value;
    return host::ReadRegistryValue(root, KEY, name, &value) ? value.type : 0xFFFFFFFFu;
}

class UninstallEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        host::SetSystemDirectory(u"C:\\Windows\\system32");
        // Taken after the reset and kept as the baseline for the whole test, including tests that
        // reset the host again in a loop.
        libraries = host::LoadedLibraryCount();
    }
    // Used after failed calls as well as successful ones, since an early return is where a key
    // handle or the loaded library would most easily be left open.
    void ExpectNothingLeft() {
        EXPECT_EQ(libraries, host::LoadedLibraryCount());
        EXPECT_EQ(0u, host::OpenRegistryKeyCount());
    }
    unsigned libraries = 0;
};

TEST_F(UninstallEntryTest, WritesEveryValueUnderTheScopesRoot) {
    struct ScopeCase {
        InstallScope scope;
        HKEY root;
        HKEY other;
    } cases[] = {{SCOPE_MACHINE, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}, {SCOPE_USER, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}};
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.scope);
        // Without this reset the machine entry of the first round would still be there in the
        // second, where HKEY_LOCAL_MACHINE is the root that must stay empty.
        host::Reset();
        SampleEntry sample;
        ASSERT_RESULT(0, WriteUninstallEntry(c.scope, &sample.entry));
        EXPECT_FALSE(host::RegistryKeyExists(c.other, KEY));
        // The names are compared as whole lists, so a missing value, an extra one or a different
        // order fails.
        std::vector<std::string> names(UNINSTALL_VALUE_NAMES, UNINSTALL_VALUE_NAMES + UNINSTALL_VALUE_COUNT);
        EXPECT_EQ(names, host::RegistryValueNames(c.root, KEY));
        EXPECT_EQ("Exämple Product", host::RegistryText(c.root, KEY, "DisplayName"));
        EXPECT_EQ("1.2.0.0", host::RegistryText(c.root, KEY, "DisplayVersion"));
        EXPECT_EQ("Example Maker", host::RegistryText(c.root, KEY, "Publisher"));
        EXPECT_EQ("C:\\Program Files\\Exämple Product\\uninstall.exe,0", host::RegistryText(c.root, KEY, "DisplayIcon"));
        EXPECT_EQ("C:\\Program Files\\Exämple Product", host::RegistryText(c.root, KEY, "InstallLocation"));
        EXPECT_EQ("\"C:\\Program Files\\Exämple Product\\uninstall.exe\"",
                  host::RegistryText(c.root, KEY, "UninstallString"));
        EXPECT_EQ("\"C:\\Program Files\\Exämple Product\\uninstall.exe\" /S",
                  host::RegistryText(c.root, KEY, "QuietUninstallString"));
        EXPECT_EQ("https://example.invalid/", host::RegistryText(c.root, KEY, "URLInfoAbout"));
        EXPECT_EQ("20261219", host::RegistryText(c.root, KEY, "InstallDate"));
        EXPECT_EQ(12345u, Number(c.root, "EstimatedSize"));
        EXPECT_EQ(1u, Number(c.root, "NoModify"));
        EXPECT_EQ(1u, Number(c.root, "NoRepair"));
        EXPECT_EQ(REG_SZ, TypeOf(c.root, "DisplayName"));
        // A text is stored with its NUL, as the list's readers expect.
        host::RegistryData version;
        ASSERT_TRUE(host::ReadRegistryValue(c.root, KEY, "DisplayVersion", &version));
        EXPECT_EQ(16u, version.data.size());
        ExpectNothingLeft();
    }
}

TEST_F(UninstallEntryTest, MachineEntryNeedsAdministratorRightsAUserEntryDoesNot) {
    // Stays in force for both writes, so the scope alone decides the result. The refused machine
    // write must also leave no half-made key.
    host::SetElevated(false);
    SampleEntry sample;
    EXPECT_RESULT(ERROR_ACCESS_DENIED, WriteUninstallEntry(SCOPE_MACHINE, &sample.entry));
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_LOCAL_MACHINE, KEY));
    EXPECT_RESULT(0, WriteUninstallEntry(SCOPE_USER, &sample.entry));
    EXPECT_TRUE(host::RegistryKeyExists(HKEY_CURRENT_USER, KEY));
    ExpectNothingLeft();
}

TEST_F(UninstallEntryTest, UpgradeReplacesValuesAndDropsOptionalOnesNoLongerGiven) {
    SampleEntry old;
    ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_MACHINE, &old.entry));
    SampleEntry next;
    std::u16string version = u"2.0.0.0";
    // The entry only borrows this text, so the string is a named variable that lives past the
    // write below.
    next.entry.displayVersion = W(version);
    // A null pointer and an empty text are the two ways of not giving an optional value. Publisher
    // uses the first and URLInfoAbout the second, and both must delete what the older entry
    // stored, not merely skip writing it.
    next.entry.publisher = nullptr;
    std::u16string none;
    next.entry.urlInfoAbout = W(none);
    ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_MACHINE, &next.entry));
    EXPECT_EQ("2.0.0.0", host::RegistryText(HKEY_LOCAL_MACHINE, KEY, "DisplayVersion"));
    EXPECT_EQ(0xFFFFFFFFu, TypeOf(HKEY_LOCAL_MACHINE, "Publisher"));
    EXPECT_EQ(0xFFFFFFFFu, TypeOf(HKEY_LOCAL_MACHINE, "URLInfoAbout"));
    ExpectNothingLeft();
}

TEST_F(UninstallEntryTest, AFailedValueTakesBackAKeyOfItsOwnMakingOnly) {
    // A full sample entry takes 12 RegSetValueExW calls, one for each value. The bound has to
    // follow that number: with fewer values the last round would meet no failure and break the
    // expectation, and with more the later values would go untested.
    for (unsigned nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        host::Reset();
        SampleEntry sample;
        host::FailCall(host::Op::RegSetValue, nth, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, WriteUninstallEntry(SCOPE_MACHINE, &sample.entry));
        EXPECT_FALSE(host::RegistryKeyExists(HKEY_LOCAL_MACHINE, KEY));
        ExpectNothingLeft();

        host::Reset();
        ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_MACHINE, &sample.entry));
        // Armed only after the first write has succeeded, so that the failure hits the second
        // write, which finds the key already there. Only the key's survival is checked, not which
        // values it then holds.
        host::FailCall(host::Op::RegSetValue, nth, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_RESULT(ERROR_NOT_ENOUGH_MEMORY, WriteUninstallEntry(SCOPE_MACHINE, &sample.entry));
        EXPECT_TRUE(host::RegistryKeyExists(HKEY_LOCAL_MACHINE, KEY));
        ExpectNothingLeft();
    }
}

TEST_F(UninstallEntryTest, SystemWithoutTheRegistryCalls) {
    SampleEntry sample;
    // With the library itself missing, the loader's error comes back unchanged; a missing export
    // is reported as ERROR_PROC_NOT_FOUND instead.
    host::FailCall(host::Op::LoadLibrary, 1, ERROR_MOD_NOT_FOUND);
    EXPECT_RESULT(ERROR_MOD_NOT_FOUND, WriteUninstallEntry(SCOPE_USER, &sample.entry));
    // Writing and removing must both fail whichever of the five is hidden, even one the operation
    // may have no use for. The set is therefore needed whole before the registry is changed, which
    // the missing key confirms.
    const char* const calls[] = {"RegCreateKeyExW", "RegSetValueExW", "RegDeleteKeyW", "RegCloseKey", "RegQueryValueExW"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        host::Reset();
        // Set again after the reset because the last check of this test looks for this directory
        // in the recorded path of the load.
        host::SetSystemDirectory(u"C:\\Windows\\system32");
        host::HideSecurityExport(call);
        EXPECT_RESULT(ERROR_PROC_NOT_FOUND, WriteUninstallEntry(SCOPE_USER, &sample.entry));
        EXPECT_RESULT(ERROR_PROC_NOT_FOUND, RemoveUninstallEntry(SCOPE_USER, W(ID)));
        EXPECT_FALSE(host::RegistryKeyExists(HKEY_CURRENT_USER, KEY));
        ExpectNothingLeft();
    }
    // The library is the system directory's own, never one found on a search path.
    ASSERT_FALSE(host::GetRecords().loads.empty());
    EXPECT_EQ("C:/Windows/system32/advapi32.dll", host::GetRecords().loads.back().path);
}

TEST_F(UninstallEntryTest, RefusesAnEntryWithoutItsTexts) {
    SampleEntry sample;
    std::u16string lower = u"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";
    std::u16string empty;
    // The four copies share the sample's strings and differ in one field each: an id in lower
    // case, a null name, an empty uninstall command and a shortened date.
    UninstallEntry cases[4] = {sample.entry, sample.entry, sample.entry, sample.entry};
    cases[0].productId = W(lower);
    cases[1].displayName = nullptr;
    cases[2].uninstallString = W(empty);
    // Cuts "20261219" to "2026", so the date is no longer eight digits.
    cases[3].installDate[4] = 0;
    for (const UninstallEntry& entry : cases) {
        EXPECT_RESULT(ERROR_INVALID_PARAMETER, WriteUninstallEntry(SCOPE_USER, &entry));
    }
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_CURRENT_USER, KEY));
}

TEST_F(UninstallEntryTest, RemovesTheKeyAndIsDoneWhenThereIsNone) {
    SampleEntry sample;
    ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_USER, &sample.entry));
    EXPECT_RESULT(0, RemoveUninstallEntry(SCOPE_USER, W(ID)));
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_CURRENT_USER, KEY));
    EXPECT_TRUE(host::RegistryKeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
    // Removing an entry that is already gone counts as success, so a removal can be repeated.
    EXPECT_RESULT(0, RemoveUninstallEntry(SCOPE_USER, W(ID)));
    // Another program's subkey under ours: the key stays, and the caller hears why.
    ASSERT_RESULT(0, WriteUninstallEntry(SCOPE_USER, &sample.entry));
    // RegDeleteKeyW does not delete a key that has subkeys, so this one value in a subkey is
    // enough to block the removal.
    host::SetRegistryValue(HKEY_CURRENT_USER, std::string(KEY) + "\\Other", "x", {REG_SZ, {0, 0}});
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RemoveUninstallEntry(SCOPE_USER, W(ID)));
    EXPECT_TRUE(host::RegistryKeyExists(HKEY_CURRENT_USER, KEY));
    // A text that does not have the form of a product id is refused as a parameter, so it cannot
    // name some other key to delete.
    EXPECT_RESULT(ERROR_INVALID_PARAMETER, RemoveUninstallEntry(SCOPE_USER, u"Software"));
    ExpectNothingLeft();
}

// Low byte first: U+00E4 becomes E4 00. The loop runs over the string's length and does not stop
// at a NUL, which lets the cases below place NULs inside or after the text.
std::vector<BYTE> Utf16Bytes(const std::u16string& text, bool withNul) {
    std::vector<BYTE> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    if (withNul) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

TEST_F(UninstallEntryTest, ReadsInstallLocationStrictly) {
    struct LocationCase {
        const char* name;
        host::RegistryData value;
        DWORD result;
        const char* location;
    };
    // Trailing NULs do not matter: none, one or three give the same path. Text after a NUL, a type
    // other than REG_SZ, an empty text, a control character, half a unit (3 bytes) or 32768 units
    // make the value invalid as a whole; nothing is cut down to a usable part.
    const std::vector<LocationCase> cases = {
        {"asWritten", {REG_SZ, Utf16Bytes(u"D:\\Tools\\Exämple", true)}, 0, "D:\\Tools\\Exämple"},
        {"withoutItsNul", {REG_SZ, Utf16Bytes(u"D:\\Tools", false)}, 0, "D:\\Tools"},
        {"manyNuls", {REG_SZ, Utf16Bytes(std::u16string(u"D:\\T") + u'\0' + u'\0', true)}, 0, "D:\\T"},
        {"expandable", {REG_EXPAND_SZ, Utf16Bytes(u"%ProgramFiles%\\X", true)}, ERROR_INVALID_DATA, nullptr},
        {"number", {REG_DWORD, {1, 0, 0, 0}}, ERROR_INVALID_DATA, nullptr},
        {"empty", {REG_SZ, Utf16Bytes(u"", true)}, ERROR_INVALID_DATA, nullptr},
        {"oddByteCount", {REG_SZ, {'D', 0, ':'}}, ERROR_INVALID_DATA, nullptr},
        {"lineBreak", {REG_SZ, Utf16Bytes(u"D:\\a\nb", true)}, ERROR_INVALID_DATA, nullptr},
        {"nulInside", {REG_SZ, Utf16Bytes(std::u16string(u"D:\\a") + u'\0' + u"b", true)}, ERROR_INVALID_DATA, nullptr},
        {"tooLong", {REG_SZ, Utf16Bytes(std::u16string(32768, u'a'), true)}, ERROR_INVALID_DATA, nullptr},
    };
    // Baseline for the loop: once the returned block is freed, the count must be back here, so a
    // refused value may not leave its buffer behind.
    const unsigned blocks = host::LiveHeapBlocks();
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::SetRegistryValue(HKEY_CURRENT_USER, KEY, "InstallLocation", c.value);
        LPWSTR location = nullptr;
        EXPECT_RESULT(c.result, ReadInstallLocation(SCOPE_USER, W(ID), &location));
        // Refused values must leave the pointer null, which both sides then show as "(none)".
        EXPECT_EQ(c.location != nullptr ? c.location : "(none)",
                  location != nullptr ? host::ToUtf8(std::u16string(location)) : "(none)");
        FreeBlock(location);
        EXPECT_EQ(blocks, host::LiveHeapBlocks());
        ExpectNothingLeft();
    }
    LPWSTR location = nullptr;
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, ReadInstallLocation(SCOPE_MACHINE, W(ID), &location));
    // Now the key exists but holds no InstallLocation. The caller gets the same error as for a
    // missing key above.
    host::SetRegistryValue(HKEY_LOCAL_MACHINE, KEY, "DisplayName", {REG_SZ, Utf16Bytes(u"X", true)});
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, ReadInstallLocation(SCOPE_MACHINE, W(ID), &location));
    // The read's second query reports that the buffer is too small, as happens when a value grows
    // between asking for its size and fetching it. The reader must answer with ERROR_INVALID_DATA
    // and hand out no block.
    host::FailCall(host::Op::RegQueryValue, 2, ERROR_MORE_DATA);
    host::SetRegistryValue(HKEY_LOCAL_MACHINE, KEY, "InstallLocation", {REG_SZ, Utf16Bytes(u"D:\\X", true)});
    EXPECT_RESULT(ERROR_INVALID_DATA, ReadInstallLocation(SCOPE_MACHINE, W(ID), &location));
    EXPECT_EQ(nullptr, location);
    ExpectNothingLeft();
}

TEST(UninstallEntryValues, DateAndSize) {
    struct DateCase {
        // The pairs sit on the edges of the leap-year rule: 2000 is divisible by 400 and has a 29
        // February (day 145790), while 2100 is not, so day 182314 is 28 February and day 182315 is
        // already 1 March.
        ULONGLONG days;  // since 1 January 1601
        const char* date;
    } dates[] = {
        {0, "16010101"},      {58, "16010228"},     {134774, "19700101"}, {145790, "20000229"},
        {145791, "20000301"}, {155580, "20261219"}, {182315, "21000301"}, {182314, "21000228"},
    };
    for (const DateCase& c : dates) {
        // A day has 864000000000 ticks of 100 nanoseconds. Using its last tick shows that the time
        // of day is dropped, not rounded up into the next date.
        ULONGLONG ticks = c.days * 864000000000ull + 863999999999ull;  // the day's last tick
        FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        WCHAR text[9];
        FormatInstallDate(time, text);
        EXPECT_EQ(c.date, host::ToUtf8(std::u16string(text))) << c.days;
    }
    EXPECT_EQ(0u, EstimatedSizeKiB(0));
    EXPECT_EQ(1u, EstimatedSizeKiB(1));
    EXPECT_EQ(1u, EstimatedSizeKiB(1024));
    // A started KiB counts as a whole one: 1024 bytes give 1 and 1025 give 2.
    EXPECT_EQ(2u, EstimatedSizeKiB(1025));
    // The largest size does not fit a DWORD and must stop at the maximum. Adding 1023 before
    // dividing would wrap to 1022 and give 0.
    EXPECT_EQ(0xFFFFFFFFu, EstimatedSizeKiB(~0ull));
}

}  // namespace
