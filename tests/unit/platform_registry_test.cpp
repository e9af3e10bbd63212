// The host stand-in's registry, as the runtime's programs-list entry relies on it: keys made
// with their parents and names without case, the access a handle was opened with enforced,
// Windows' return codes (a value larger than its buffer, a key with subkeys, a deleted key),
// HKLM closed to a token without administrator rights, and every handle counted.
#include "standin/host_seam.h"
#include "result_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const BYTE TEXT[] = {'a', 0, 'b', 0, 0, 0};

class StandInRegistry : public testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        keys = host::OpenRegistryKeyCount();
    }
    void TearDown() override {
        EXPECT_EQ(keys, host::OpenRegistryKeyCount());
    }
    unsigned keys = 0;
};

TEST_F(StandInRegistry, MakesKeysWithTheirParentsAndFindsThemWithoutCase) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_RESULT(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker\\Product", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, &disposition));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    EXPECT_RESULT(0, RegSetValueExW(key, u"Name", 0, REG_SZ, TEXT, sizeof(TEXT)));
    EXPECT_RESULT(0, RegCloseKey(key));
    EXPECT_TRUE(host::RegistryKeyExists(HKEY_CURRENT_USER, "software\\maker"));
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_LOCAL_MACHINE, "Software\\Maker"));
    EXPECT_EQ("ab", host::RegistryText(HKEY_CURRENT_USER, "SOFTWARE\\MAKER\\PRODUCT", "name"));
    ASSERT_RESULT(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\maker\\product", 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr, &key, &disposition));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    EXPECT_RESULT(0, RegCloseKey(key));
    EXPECT_RESULT(ERROR_BAD_PATHNAME, RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, nullptr,
                                                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_RESULT(ERROR_BAD_PATHNAME, RegCreateKeyExW(HKEY_CURRENT_USER, u"a\\\\b", 0, nullptr,
                                                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr));
}

TEST_F(StandInRegistry, EnforcesTheAccessAHandleWasOpenedWith) {
    host::SetRegistryValue(HKEY_CURRENT_USER, "Software\\P", "V", {REG_SZ, {TEXT, TEXT + sizeof(TEXT)}});
    HKEY key = nullptr;
    ASSERT_RESULT(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\P", 0, KEY_QUERY_VALUE, &key));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegSetValueExW(key, u"V", 0, REG_SZ, TEXT, sizeof(TEXT)));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegDeleteValueW(key, u"V"));
    DWORD type = 0;
    BYTE small[2];
    DWORD bytes = sizeof(small);
    EXPECT_RESULT(ERROR_MORE_DATA, RegQueryValueExW(key, u"V", nullptr, &type, small, &bytes));
    EXPECT_EQ(sizeof(TEXT), bytes);
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, u"W", nullptr, &type, nullptr, &bytes));
    EXPECT_RESULT(0, RegCloseKey(key));
    EXPECT_RESULT(ERROR_INVALID_HANDLE, RegCloseKey(key));
    ASSERT_RESULT(0, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\P", 0, KEY_SET_VALUE, &key));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegQueryValueExW(key, u"V", nullptr, &type, nullptr, &bytes));
    EXPECT_RESULT(0, RegDeleteValueW(key, u"v"));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key, u"V"));
    // A key deleted under an open handle.
    EXPECT_RESULT(0, RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\P"));
    EXPECT_RESULT(ERROR_KEY_DELETED, RegSetValueExW(key, u"V", 0, REG_SZ, TEXT, sizeof(TEXT)));
    EXPECT_RESULT(0, RegCloseKey(key));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\P", 0, KEY_QUERY_VALUE, &key));
}

TEST_F(StandInRegistry, DeletesOnlyAKeyWithoutSubkeys) {
    host::SetRegistryValue(HKEY_LOCAL_MACHINE, "Software\\P\\Sub", "V", {REG_DWORD, {1, 0, 0, 0}});
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\P"));
    EXPECT_RESULT(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\P\\Sub"));
    EXPECT_RESULT(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\P"));
    EXPECT_RESULT(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\P"));
    EXPECT_TRUE(host::RegistryKeyExists(HKEY_LOCAL_MACHINE, "Software"));
}

TEST_F(StandInRegistry, MachineKeysChangeOnlyForAnElevatedToken) {
    host::SetRegistryValue(HKEY_LOCAL_MACHINE, "Software\\P", "V", {REG_DWORD, {1, 0, 0, 0}});
    host::SetElevated(false);
    HKEY key = nullptr;
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Q", 0, nullptr,
                                                       REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\P", 0, KEY_SET_VALUE, &key));
    EXPECT_RESULT(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\P"));
    ASSERT_RESULT(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\P", 0, KEY_QUERY_VALUE, &key));
    DWORD bytes = 0;
    EXPECT_RESULT(0, RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &bytes));
    EXPECT_EQ(4u, bytes);
    EXPECT_RESULT(0, RegCloseKey(key));
    // The user's own keys stay writable.
    ASSERT_RESULT(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Q", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_RESULT(0, RegCloseKey(key));
}

TEST_F(StandInRegistry, InjectedFaultsAreReturnedAndResetEmptiesTheTree) {
    host::FailCall(host::Op::RegCreateKey, 1, ERROR_OUTOFMEMORY);
    HKEY key = nullptr;
    EXPECT_RESULT(ERROR_OUTOFMEMORY, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\P", 0, nullptr,
                                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_CURRENT_USER, "Software\\P"));
    host::SetRegistryValue(HKEY_CURRENT_USER, "Software\\P", "V", {REG_DWORD, {1, 0, 0, 0}});
    host::Reset();
    EXPECT_FALSE(host::RegistryKeyExists(HKEY_CURRENT_USER, "Software"));
}

}  // namespace
