// The host stand-in's directories and its built-in advapi32, as the loader's private folder
// relies on them: Windows' error codes for making and removing directories, the descriptor
// kept for each new directory, and the token, ACL and descriptor calls with their limits.
#include "standin/host_seam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

std::u16string W(const std::string& path) {
    return host::ToWide(path);
}

bool IsDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const BYTE SYSTEM_SID[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

class StandInDirectories : public testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        char pattern[] = "/tmp/qel-directories-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        tokens = host::OpenTokenCount();
    }

    void TearDown() override {
        EXPECT_EQ(tokens, host::OpenTokenCount());
        ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
    }

    std::string dir;
    unsigned tokens = 0;
};

TEST_F(StandInDirectories, MakeAndRemoveGiveWindowsCodes) {
    const std::string made = dir + "/made";
    ASSERT_TRUE(CreateDirectoryW(W(made + "\\").c_str(), nullptr));  // a trailing separator is fine
    EXPECT_TRUE(IsDirectory(made));
    std::ofstream(dir + "/file") << "x";

    struct {
        const char* label;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"exists", [&] { return CreateDirectoryW(W(made).c_str(), nullptr); }, ERROR_ALREADY_EXISTS},
        {"a file of the name", [&] { return CreateDirectoryW(W(dir + "/file").c_str(), nullptr); },
         ERROR_ALREADY_EXISTS},
        {"parent missing", [&] { return CreateDirectoryW(W(dir + "/none/made").c_str(), nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"not empty", [&] { return RemoveDirectoryW(W(dir).c_str()); }, ERROR_DIR_NOT_EMPTY},
        {"a file", [&] { return RemoveDirectoryW(W(dir + "/file").c_str()); }, ERROR_DIRECTORY},
        {"missing", [&] { return RemoveDirectoryW(W(dir + "/none").c_str()); }, ERROR_FILE_NOT_FOUND},
        {"missing parent", [&] { return RemoveDirectoryW(W(dir + "/none/x").c_str()); }, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_TRUE(RemoveDirectoryW(W(made).c_str()));
    EXPECT_FALSE(IsDirectory(made));

    host::FailCall(host::Op::CreateDirectory, 1, ERROR_DISK_FULL);
    EXPECT_FALSE(CreateDirectoryW(W(made).c_str(), nullptr));
    EXPECT_EQ((DWORD)ERROR_DISK_FULL, GetLastError());
    EXPECT_FALSE(IsDirectory(made));
}

// The descriptor a directory was made with is kept until it is removed; a malformed one is
// refused before anything is made.
TEST_F(StandInDirectories, KeepsTheDescriptorGivenAtCreation) {
    BYTE aclBytes[64] = {};
    PACL acl = reinterpret_cast<PACL>(aclBytes);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                      const_cast<BYTE*>(SYSTEM_SID)));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 0x1200A9, const_cast<BYTE*>(SYSTEM_SID)));
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};

    ASSERT_TRUE(CreateDirectoryW(W(dir + "/private").c_str(), &attributes));
    EXPECT_EQ("D:(A;CI;FA;;;SY)(A;;0x1200a9;;;SY)", host::DirectorySecurity(dir + "/private/"));
    ASSERT_TRUE(CreateDirectoryW(W(dir + "/plain").c_str(), nullptr));
    EXPECT_EQ("", host::DirectorySecurity(dir + "/plain"));
    ASSERT_TRUE(RemoveDirectoryW(W(dir + "/private").c_str()));
    ASSERT_TRUE(CreateDirectoryW(W(dir + "/private").c_str(), nullptr));
    EXPECT_EQ("", host::DirectorySecurity(dir + "/private"));

    descriptor.Revision = 2;
    EXPECT_FALSE(CreateDirectoryW(W(dir + "/bad").c_str(), &attributes));
    EXPECT_EQ((DWORD)ERROR_INVALID_SECURITY_DESCR, GetLastError());
    attributes.nLength = 4;
    EXPECT_FALSE(CreateDirectoryW(W(dir + "/bad").c_str(), &attributes));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(IsDirectory(dir + "/bad"));
}

TEST_F(StandInDirectories, AclRefusesAnEntryBeyondItsSize) {
    BYTE aclBytes[sizeof(ACL) + 8 + sizeof SYSTEM_SID + 4] = {};
    PACL acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, const_cast<BYTE*>(SYSTEM_SID)));
    EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, const_cast<BYTE*>(SYSTEM_SID)));
    EXPECT_EQ(1344u, GetLastError());  // the allotted space is exceeded
    EXPECT_EQ(1u, acl->AceCount);
    EXPECT_FALSE(InitializeAcl(acl, sizeof(ACL) - 1, ACL_REVISION));
}

TEST_F(StandInDirectories, TokenShowsItsUserAndWhetherAdministratorsIsEnabled) {
    BYTE administrators[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
    for (bool elevated : {true, false}) {
        host::SetElevated(elevated);
        BOOL member = !elevated;
        ASSERT_TRUE(CheckTokenMembership(nullptr, administrators, &member));
        EXPECT_EQ(elevated, member != FALSE);
    }

    host::SetUserSid("S-1-5-21-1-2-3-500");
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(tokens + 1, host::OpenTokenCount());
    DWORD needed = 0;
    alignas(TOKEN_USER) BYTE buffer[128];
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, 8, &needed));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(sizeof(TOKEN_USER) + 8 + 4 * 5, needed);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
    const BYTE* sid = static_cast<const BYTE*>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    const BYTE expected[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xF4, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, sid, sizeof expected));
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, const_cast<BYTE*>(sid), &member));
    EXPECT_TRUE(member);
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
