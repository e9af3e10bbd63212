// The runtime-library check: a table of files that are or are not a PE32 i386 DLL exporting
// _QelMainW@8, judged by the check itself and by qelpack build, which refuses every bad one
// with the reason and writes nothing; and verify, which finds a bad runtime packed by the
// writer (which takes any bytes) by decoding it from the installer.
#include "installer_fixture.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"

#include "host/pe_exports.h"
#include "writer/installer_writer.h"
#include "host/bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using installerfixture::Bytes;

// Builds a new image on each call, so a case can patch its own copy without touching another's.
// The "good" case expects this image unpatched to pass, so a refusal of a patched one comes from
// the bytes that case changed.
Bytes GoodRuntime() {
    return installerfixture::RuntimeImage(installerfixture::Version(1, 2, 3, 4), installerfixture::Version(5, 6, 7, 8));
}

// The field at 0x3C of the DOS header holds the offset of the PE signature. The table's patches
// count from there: +4 is the machine, +22 the characteristics, +24 the optional header's magic.
size_t NtOffset(const Bytes& image) { return installerfixture::Le32(image, 0x3C); }
size_t ExportDirectory(const Bytes& image) {
    // .edata is the fixture's last section and holds only the directory and its arrays.
    const size_t nt = NtOffset(image);
    // The section table follows the 4-byte signature, the 20-byte file header and an optional
    // header whose size stands at +20. With a size of 224 it starts at nt + 248.
    const size_t table = nt + 24 + installerfixture::Le16(image, nt + 20);
    const size_t last = table + 40 * (installerfixture::Le16(image, nt + 6) - 1);
    // Field +20 of a section header is its raw data's file offset, not a virtual address, so the
    // result indexes the image's bytes directly.
    return installerfixture::Le32(image, last + 20);
}

struct RuntimeCase {
    const char* name;
    std::function<Bytes()> make;
    // Null also selects the expected outcome of build and verify, not just that of the direct
    // check.
    const char* problem;  // a part of the message; null for a good runtime
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuntimeCase; without it a failure would show the struct's raw bytes.
void PrintTo(const RuntimeCase& c, std::ostream* out) { *out << c.name; }

// The patches at +40, +44 and +48 from the export directory fit a table of one export: the 40-byte
// directory, one 4-byte function address, one 4-byte name address, one 2-byte ordinal. A second
// export in GoodRuntime would shift the last two. With one function only index 0 is valid, so
// ordinal 1 is already past the end. The "text" case has the MZ letters but is just 40 bytes long,
// too short to hold the field at 0x3C.
const RuntimeCase RUNTIME_CASES[] = {
    {"good", GoodRuntime, nullptr},
    {"alsoOtherExports", [] { return pefixture::WithExports(pefixture::BuildPe32({}), {"Other", "_QelMainW@8", "Z"}); },
     nullptr},
    {"empty", [] { return Bytes(); }, "an empty file"},
    {"text", [] { return pefixture::Narrow("MZ is how it starts, but this is a note\n"); }, "damaged or cut-short"},
    {"plainText", [] { return pefixture::Narrow("just text\n"); }, "no MZ header"},
    {"elf", [] { Bytes b = pefixture::Narrow("\x7F" "ELF\x01\x01\x01"); b.resize(64, 0); return b; }, "an ELF file"},
    {"headersCutShort", [] { Bytes b = GoodRuntime(); b.resize(0x100); return b; }, "damaged or cut-short"},
    {"pe32plus",
     [] { Bytes b = GoodRuntime(); pe::PutLe16(b, NtOffset(b) + 24, 0x20B); pe::PutLe16(b, NtOffset(b) + 4, 0x8664); return b; },
     "64-bit (PE32+)"},
    {"otherMachine", [] { Bytes b = GoodRuntime(); pe::PutLe16(b, NtOffset(b) + 4, 0x01C4); return b; },
     "machine 0x01C4, not i386"},
    {"executable", [] { return pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout())); },
     "an executable, not a DLL"},
    {"executableWithTheExport",
     [] { Bytes b = GoodRuntime(); pe::PutLe16(b, NtOffset(b) + 22, installerfixture::Le16(b, NtOffset(b) + 22) & ~0x2000); return b; },
     "an executable, not a DLL"},
    {"withoutTheExport", [] { return pefixture::WithExports(pefixture::BuildPe32({}), {"Other", "_QelMainW@4"}); },
     "does not export _QelMainW@8"},
    {"exportsNothing", [] { return pefixture::WithExports(pefixture::BuildPe32({}), {}); }, "(it exports nothing)"},
    {"exportWithoutCode",
     [] { Bytes b = GoodRuntime(); pe::PutLe32(b, ExportDirectory(b) + 40, 0); return b; }, "does not export _QelMainW@8"},
    {"namePointerOutside",
     [] { Bytes b = GoodRuntime(); pe::PutLe32(b, ExportDirectory(b) + 44, 0x7FFF0000); return b; }, "export table is damaged"},
    {"ordinalPastTheFunctions",
     [] { Bytes b = GoodRuntime(); pe::PutLe16(b, ExportDirectory(b) + 48, 1); return b; }, "export table is damaged"},
    {"nameCountPastTheSection",
     [] { Bytes b = GoodRuntime(); pe::PutLe32(b, ExportDirectory(b) + 24, 0x10000); return b; }, "export table is damaged"},
};

class RuntimeCheck : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeCheck, TheCheckAndBuildAgree) {
    const RuntimeCase& c = GetParam();
    const Bytes runtime = c.make();
    std::string problem;
    // The text left in problem is reused below as the exact ending of both tools' messages, so the
    // three judgements must agree word for word.
    const bool good = pe::CheckRuntimeLibrary(runtime.data(), runtime.size(), problem);
    EXPECT_EQ(c.problem == nullptr, good) << problem;
    if (c.problem != nullptr) {
        EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
    }

    const std::string dir = testfiles::MakeTempDirectory("runtime-check-");
    testfiles::WriteFileBytes(dir + "/loader.exe", installerfixture::LoaderImage());
    testfiles::WriteFileBytes(dir + "/runtime.dll", runtime);
    const std::string command = std::string(QEL_QELPACK) + " build --loader " + dir + "/loader.exe --runtime " + dir +
                                "/runtime.dll -o " + dir + "/out.exe >" + dir + "/out.txt 2>" + dir + "/err.txt";
    const int status = std::system(command.c_str());
    const std::string errors = testfiles::ReadFileText(dir + "/err.txt");
    if (c.problem == nullptr) {
        EXPECT_EQ(0, status) << errors;
        EXPECT_TRUE(testfiles::FileExists(dir + "/out.exe"));
    } else {
        // std::system returns a wait status, not an exit code: exit 1 usually arrives as 256. A
        // child killed by a signal becomes -1 here and fails the comparison.
        EXPECT_EQ(1, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << errors;
        EXPECT_EQ("qelpack: " + dir + "/runtime.dll: not usable as --runtime: " + problem + "\n", errors);
        EXPECT_FALSE(testfiles::FileExists(dir + "/out.exe"));
    }

    // The writer packs any bytes; verify decodes the packed runtime and applies the same check.
    writer::InstallerOptions options;
    options.stubDictionarySize = options.archiveDictionarySize = 1 << 16;
    // Packing goes straight through the writer because build would refuse the bad runtimes and
    // leave verify nothing to read.
    testfiles::WriteFileBytes(dir + "/packed.exe",
                              writer::WriteInstaller(installerfixture::LoaderImage(), {runtime}, {}, options));
    // The redirections truncate the files build wrote, so verifyErrors holds verify's output
    // alone.
    const std::string verify = std::string(QEL_QELPACK) + " verify " + dir + "/packed.exe >" + dir + "/out.txt 2>" +
                               dir + "/err.txt";
    const int verified = std::system(verify.c_str());
    const std::string verifyErrors = testfiles::ReadFileText(dir + "/err.txt");
    if (c.problem == nullptr) {
        EXPECT_EQ(0, verified) << verifyErrors;
    } else {
        EXPECT_EQ(1, WIFEXITED(verified) ? WEXITSTATUS(verified) : -1) << verifyErrors;
        EXPECT_EQ("qelpack: " + dir + "/packed.exe: .qelstub: the runtime library FFFFFFFF:FFFF000F is " + problem +
                      "\n",
                  verifyErrors);
    }
    // The checks above are EXPECT, not ASSERT, so a failed one doesn't return early and the folder
    // is still removed.
    std::system(("rm -rf " + dir).c_str());
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, RuntimeCheck, ::testing::ValuesIn(RUNTIME_CASES),
                         [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.name); });

}  // namespace
