// qelpack extract of an archive with a manifest, the built tool in a child process: the
// files land under their installed paths, the manifests and paths the runtime refuses are
// refused before anything is written, a file whose bytes do not match the manifest's CRC-32
// takes the run back, and --raw keeps the layout by section and id.
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/test_files.h"

#include "writer/installer_writer.h"
#include "writer/manifest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

using installerfixture::Bytes;

using qelpackrunner::ToolRun;

// Every file and folder under root: relative path -> bytes ("/" for a folder).
std::map<std::string, std::string> Tree(const std::string& root, const std::string& prefix = "") {
    std::map<std::string, std::string> tree;
    DIR* dir = opendir((root + "/" + prefix).c_str());
    if (dir == nullptr) return tree;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info;
        if (stat((root + "/" + relative).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            tree[relative] = "/";
            for (const auto& inner : Tree(root, relative)) tree.insert(inner);
        } else {
            const Bytes bytes = testfiles::ReadFileBytes(root + "/" + relative);
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    closedir(dir);
    return tree;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class QelpackExtract : public ::testing::Test {
protected:
    void SetUp() override {
        dir = qelpackrunner::MakeTestFolder("qelpack-extract-");
        qelpackrunner::WriteBuildInputs(dir, installerfixture::Version(1, 0, 0, 0), installerfixture::Version(1, 0, 0, 0));
    }

    // Only stderr is looked at; stdout is thrown away.
    ToolRun Qel(const std::vector<std::string>& args) {
        qelpackrunner::RunOptions options;
        options.stdoutPath = "/dev/null";
        return qelpackrunner::RunQelpack(args, dir, options);
    }

    void WriteTree(const std::map<std::string, std::string>& tree) {
        for (const auto& item : tree) {
            const std::string path = dir + "/archive/" + item.first;
            if (item.second == "/") {
                mkdir(path.c_str(), 0777);
            } else {
                testfiles::WriteFileText(path, item.second);
            }
        }
    }

    // An installer whose manifest lists files by these paths (manifest form, '\'), with
    // the entries' own bytes; crcOf overrides a file's CRC-32 in the manifest.
    void WriteInstaller(const std::vector<std::pair<std::string, std::string>>& files,
                        const std::map<std::string, uint32_t>& crcOf = {}) {
        std::vector<writer::Entry> entries;
        entries.reserve(files.size() + 1);
        std::vector<writer::ManifestFile> listed;
        for (size_t i = 0; i < files.size(); ++i) {
            writer::Entry entry;
            entry.id = {static_cast<DWORD>(i + 1), 0x100};
            entry.data = Text(files[i].second);
            entry.lastWriteTime = {0x12345678u, 0x01D00000u};
            entries.push_back(entry);
        }
        for (size_t i = 0; i < files.size(); ++i) listed.push_back({&entries[i], files[i].first});
        std::string manifest = writer::ManifestText({"Demo", "1.0.0.0", "%ProgramFiles%\\Demo", {}}, listed);
        for (const auto& forced : crcOf) {
            // The CRC is the field before the path on the file's line.
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", forced.second);
            const size_t at = manifest.find(" " + forced.first + "\n");
            ASSERT_NE(std::string::npos, at) << manifest;
            manifest.replace(at - 8, 8, hex);
        }
        writer::Entry head = writer::MakeManifestEntry({"Demo", "1.0.0.0", "%ProgramFiles%\\Demo", {}}, listed);
        head.data = Text(manifest);
        entries.insert(entries.begin(), head);
        writer::InstallerOptions options;
        options.stubDictionarySize = options.archiveDictionarySize = 1 << 16;
        testfiles::WriteFileBytes(dir + "/inst.exe",
                                  writer::WriteInstaller(installerfixture::LoaderImage(),
                                                         {testfiles::ReadFileBytes(dir + "/runtime.dll")}, entries, options));
    }

    std::string dir;
};

TEST_F(QelpackExtract, WritesTheArchiveUnderItsInstalledPaths) {
    const std::map<std::string, std::string> archive = {
        {"docs", "/"}, {"docs/license.txt", "Permission granted.\n"}, {"docs/deep", "/"}, {"docs/deep/er", "/"},
        {"docs/deep/er/empty", ""}, {"name with blanks.txt", "blanks"}, {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "utf-8"},
        {"readme.txt", std::string(300000, 'r') + "end"},
    };
    mkdir((dir + "/archive").c_str(), 0777);
    WriteTree(archive);
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, (dir + "/archive/docs/license.txt").c_str(), times, 0);
    const ToolRun built = Qel({"build", "--loader", "loader.exe", "--runtime", "runtime.dll", "--archive", "archive",
                               "-o", "inst.exe"});
    ASSERT_EQ(0, built.status) << built.err;

    const ToolRun extracted = Qel({"extract", "inst.exe", "-o", "out"});
    ASSERT_EQ(0, extracted.status) << extracted.err;
    // The installed files and nothing else: no runtime library, no manifest.
    EXPECT_EQ(archive, Tree(dir + "/out"));
    struct stat info;
    ASSERT_EQ(0, stat((dir + "/out/docs/license.txt").c_str(), &info));
    EXPECT_EQ(1500000000, info.st_mtim.tv_sec);

    // --id picks files from the manifest; an id it does not list needs --raw.
    const ToolRun stub = Qel({"extract", "inst.exe", "--id", "FFFFFFFF:FFFF000F", "-o", "stub"});
    EXPECT_EQ(1, stub.status);
    EXPECT_EQ("qelpack: inst.exe: its manifest lists no file FFFFFFFF:FFFF000F (--raw extracts every entry by id)\n",
              stub.err);
    EXPECT_FALSE(testfiles::FileExists(dir + "/stub"));

    // --raw: by section and id, the installer's own parts included; the stub alone has no
    // manifest and extracts by id without --raw.
    ASSERT_EQ(0, Qel({"extract", "inst.exe", "--raw", "-o", "raw"}).status);
    const std::map<std::string, std::string> raw = Tree(dir + "/raw");
    EXPECT_EQ(1u, raw.count(".qelstub/FFFFFFFF-FFFF000F"));
    EXPECT_EQ(1u, raw.count(".qelarch/FFFFFFFF-FFFF0001"));
    EXPECT_EQ(archive.size() - 3 + 1, Tree(dir + "/raw/.qelarch").size()) << "each file and the manifest";
    ASSERT_EQ(0, Qel({"extract", "inst.exe", "--section", ".qelstub", "-o", "s"}).status);
    EXPECT_EQ((std::map<std::string, std::string>{{".qelstub", "/"}, {".qelstub/FFFFFFFF-FFFF000F", raw.at(".qelstub/FFFFFFFF-FFFF000F")}}),
              Tree(dir + "/s"));
}

TEST_F(QelpackExtract, OneFileByItsId) {
    WriteInstaller({{"a\\one.txt", "one"}, {"b\\two.txt", "two"}});
    ASSERT_EQ(0, Qel({"extract", "inst.exe", "--id", "00000100:00000002", "-o", "out"}).status);
    EXPECT_EQ((std::map<std::string, std::string>{{"b", "/"}, {"b/two.txt", "two"}}), Tree(dir + "/out"));
}

// Files named by their manifest paths or globs, written in one pass with no checking pass
// before it: a later file whose bytes do not match does not stop the ones asked for.
TEST_F(QelpackExtract, FilesByPathOrGlobInOnePass) {
    WriteInstaller({{"a\\one.txt", "one"}, {"a\\deep\\two.txt", "two"}, {"b.log", "log"}, {"z.bin", "bad"}},
                   {{"z.bin", 0x12345678u}});
    ASSERT_EQ(0, Qel({"extract", "inst.exe", "a/**", "b.log", "-o", "out"}).status);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "/"}, {"a/one.txt", "one"}, {"a/deep", "/"},
                                                  {"a/deep/two.txt", "two"}, {"b.log", "log"}}),
              Tree(dir + "/out"));
    ASSERT_EQ(0, Qel({"extract", "inst.exe", "a\\*.txt", "-o", "one"}).status);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "/"}, {"a/one.txt", "one"}}), Tree(dir + "/one"));
    const ToolRun unmatched = Qel({"extract", "inst.exe", "a/one.txt", "c/*", "-o", "none"});
    EXPECT_EQ(1, unmatched.status);
    EXPECT_EQ("qelpack: inst.exe: its manifest lists no file that matches 'c/*'\n", unmatched.err);
    EXPECT_FALSE(testfiles::FileExists(dir + "/none"));
    EXPECT_EQ(1, Qel({"extract", "inst.exe", "z.bin", "-o", "bad"}).status) << "the manifest's CRC-32 still holds";
    EXPECT_EQ(2, Qel({"extract", "inst.exe", "b.log", "--raw", "-o", "raw"}).status);
}

// Each path the runtime refuses: the whole extraction is refused, nothing is written, and
// --raw still gives the entries for a look at them.
class QelpackExtractRefused : public QelpackExtract, public ::testing::WithParamInterface<const char*> {};

TEST_P(QelpackExtractRefused, BeforeAnythingIsWritten) {
    WriteInstaller({{"fine.txt", "fine"}, {GetParam(), "bad"}});
    const ToolRun extracted = Qel({"extract", "inst.exe", "-o", "out"});
    EXPECT_EQ(1, extracted.status);
    const std::string head = "qelpack: inst.exe: .qelarch package: the runtime would refuse its manifest: ";
    EXPECT_EQ(head, extracted.err.substr(0, head.size()));
    EXPECT_NE(std::string::npos, extracted.err.find("(--raw extracts the entries by id)\n")) << extracted.err;
    EXPECT_FALSE(testfiles::FileExists(dir + "/out"));
    EXPECT_EQ(0, Qel({"extract", "inst.exe", "--raw", "-o", "raw"}).status);
    // verify tells the same refusal, with the path it is about.
    const ToolRun verified = Qel({"verify", "inst.exe"});
    EXPECT_EQ(1, verified.status);
    EXPECT_EQ(0u, verified.err.find("qelpack: inst.exe: the runtime would refuse it: ")) << verified.err;
    EXPECT_NE(std::string::npos, verified.err.find(GetParam())) << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, QelpackExtractRefused,
                         ::testing::Values("..\\escape.txt", "a\\..\\..\\escape.txt", "\\rooted.txt", "C:\\drive.txt",
                                           "c:relative.txt", "\\\\server\\share\\unc.txt", "a/slash.txt", "a\\con.txt",
                                           "nul.log", "com1", "dot.", "blank ", "a\\\\empty-part.txt", "ques?.txt",
                                           "fine.txt"));

TEST_F(QelpackExtract, AFileWhoseBytesDoNotMatchTheManifestTakesTheRunBack) {
    WriteInstaller({{"good\\first.txt", "first"}, {"bad\\second.txt", "second"}}, {{"bad\\second.txt", 0x12345678u}});
    mkdir((dir + "/out").c_str(), 0777);
    testfiles::WriteFileText(dir + "/out/kept.txt", "kept");
    const ToolRun extracted = Qel({"extract", "inst.exe", "-o", "out"});
    EXPECT_EQ(1, extracted.status);
    EXPECT_EQ("qelpack: inst.exe: extracting bad/second.txt failed: ERROR_INVALID_DATA (13)\n", extracted.err);
    EXPECT_EQ((std::map<std::string, std::string>{{"kept.txt", "kept"}}), Tree(dir + "/out")) << "files and folders taken back";
}

TEST_F(QelpackExtract, AFileInTheWayOfAFolderTakesTheRunBack) {
    WriteInstaller({{"early.txt", "early"}, {"docs\\late.txt", "late"}});
    mkdir((dir + "/out").c_str(), 0777);
    testfiles::WriteFileText(dir + "/out/docs", "a file, not a folder");
    const ToolRun extracted = Qel({"extract", "inst.exe", "-o", "out"});
    EXPECT_EQ(1, extracted.status);
    EXPECT_NE(std::string::npos, extracted.err.find("extracting docs/late.txt failed: ")) << extracted.err;
    EXPECT_EQ((std::map<std::string, std::string>{{"docs", "a file, not a folder"}}), Tree(dir + "/out"));
}

}  // namespace
