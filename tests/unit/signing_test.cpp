// Signed installers and the whole-file checks of verify, with tools nobody here wrote: an
// installer built with a tail block and signed by osslsigncode (a throwaway certificate
// from openssl) hides its block from the loader, which verify names; qelpack tag puts the
// block back at the end, as the last element of the signature's PKCS#7 structure (an
// unsigned attribute of the signer), and osslsigncode still verifies the signature and
// python3-pefile the checksum. A changed byte anywhere the checksum covers,
// or a file cut short, fails verify as it fails pefile's checksum check.
#include "installer_fixture.h"
#include "qelpack_runner.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"

#include "host/pe_certificate.h"
#include "writer/certificate_tag.h"
#include "writer/tail_writer.h"
#include "host/bytes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <functional>

namespace {

using installerfixture::Bytes;
using installerfixture::Le16;
using installerfixture::Le32;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Signing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = testfiles::MakeTempDirectory("signing-");
        const Outcome made = Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 "
                               "-subj '/CN=Qel throwaway test signer'");
        ASSERT_EQ(0, made.status) << made.err;
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir + "'").c_str()); }

    void SetUp() override {
        qelpackrunner::WriteBuildInputs(dir, installerfixture::Version(1, 0, 0, 0), installerfixture::Version(1, 0, 0, 0));
    }

    // A command in the folder, its output in files.
    static Outcome Shell(const std::string& command) {
        const std::string full = "cd '" + dir + "' && { " + command + "; } >out.txt 2>err.txt";
        const int status = std::system(full.c_str());
        Outcome run;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = testfiles::ReadFileText(dir + "/out.txt");
        run.err = testfiles::ReadFileText(dir + "/err.txt");
        return run;
    }

    static Outcome Qel(const std::string& arguments) { return Shell(std::string("'") + QEL_QELPACK + "' " + arguments); }

    // inst.exe built with the extra options, and signed.exe, the same signed.
    static void BuildAndSign(const std::string& extra) {
        const Outcome built = Qel("build --loader loader.exe --runtime runtime.dll --seed 7 " + extra + " -o inst.exe");
        ASSERT_EQ(0, built.status) << built.err;
        const Outcome signedRun = Shell("rm -f signed.exe && osslsigncode sign -certs cert.pem -key key.pem -n Qel "
                                    "-in inst.exe -out signed.exe");
        ASSERT_EQ(0, signedRun.status) << signedRun.out << signedRun.err;
    }

    static void ExpectSignatureHolds(const std::string& file) {
        const Outcome checked = Shell("osslsigncode verify -CAfile cert.pem -in " + file);
        EXPECT_EQ(0, checked.status) << checked.out << checked.err;
        EXPECT_NE(std::string::npos, checked.out.find("Signature verification: ok")) << checked.out;
    }

    // python3-pefile's verdict on the file's checksum.
    static bool PefileChecksumHolds(const std::string& file) {
        const Outcome checked = Shell("/usr/bin/python3 -c 'import pefile, sys; "
                                  "sys.exit(0 if pefile.PE(sys.argv[1]).verify_checksum() else 3)' " + file);
        EXPECT_TRUE(checked.status == 0 || checked.status == 3) << checked.err;
        return checked.status == 0;
    }

    static std::string dir;
};

std::string Signing::dir;

struct TagCase {
    const char* name;
    const char* encoding;
    const char* text;        // UTF-8
    const char* jsonTail;    // as list --json shows it
};

void PrintTo(const TagCase& c, std::ostream* out) { *out << c.name; }

const TagCase TAG_CASES[] = {
    {"ansi", "ansi", "/tagged caf\xC3\xA9", "{\"encoding\":\"ansi\",\"text\":\"/tagged caf\xC3\xA9\"}"},
    {"utf8", "utf8", "/tagged \xE2\x9C\x93", "{\"encoding\":\"utf8\",\"text\":\"/tagged \xE2\x9C\x93\"}"},
    {"utf16", "utf16", "/tagged \xF0\x9F\x98\x80", "{\"encoding\":\"utf16\",\"text\":\"/tagged \xF0\x9F\x98\x80\"}"},
    {"empty", "ansi", "", "{\"encoding\":\"ansi\",\"text\":\"\"}"},
};

class SigningTag : public Signing, public ::testing::WithParamInterface<TagCase> {};

TEST_P(SigningTag, TheSignatureHidesTheBlockAndTagPutsItWhereTheLoaderLooks) {
    const TagCase& c = GetParam();
    BuildAndSign("--tail '/built'");
    ExpectSignatureHolds("signed.exe");

    const Outcome hidden = Qel("verify signed.exe");
    EXPECT_EQ(1, hidden.status);
    EXPECT_EQ("qelpack: signed.exe: the tail block \"/built\" stands before the signature's certificate table, where "
              "the loader does not look; put it at the end with 'qelpack tag FILE --tail TEXT' (the signature stays "
              "valid)\n",
              hidden.err);
    const Outcome listedHidden = Qel("list --json signed.exe");
    EXPECT_NE(std::string::npos, listedHidden.out.find("\"tail\":null,\"signed\":true")) << listedHidden.out;
    EXPECT_NE(std::string::npos, listedHidden.out.find("\"hiddenTail\":\"/built\"")) << listedHidden.out;

    const Outcome tagged = Qel(std::string("tag signed.exe --tail '") + c.text + "' --tail-encoding " + c.encoding);
    ASSERT_EQ(0, tagged.status) << tagged.err;
    EXPECT_EQ("", tagged.out + tagged.err);
    const Outcome verified = Qel("verify signed.exe");
    EXPECT_EQ(0, verified.status) << verified.err;
    EXPECT_EQ("signed.exe: sound (.qelstub 1 entry, .qelarch 0 entries), signed, a tail block (outside the signature)\n",
              verified.out);
    const Outcome listed = Qel("list --json signed.exe");
    EXPECT_NE(std::string::npos, listed.out.find(std::string("\"tail\":") + c.jsonTail + ",\"signed\":true"))
        << listed.out;
    ExpectSignatureHolds("signed.exe");
    EXPECT_TRUE(PefileChecksumHolds("signed.exe"));

    // The block ends the file and the table; the table keeps its 8-byte boundaries.
    const Bytes file = testfiles::ReadFileBytes(dir + "/signed.exe");
    const size_t optional = Le32(file, 0x3C) + 24;
    const uint32_t tableOffset = Le32(file, optional + 96 + 4 * 8);
    const uint32_t tableSize = Le32(file, optional + 96 + 4 * 8 + 4);
    EXPECT_EQ(file.size(), static_cast<size_t>(tableOffset) + tableSize);
    EXPECT_EQ(0u, tableOffset % 8);
    EXPECT_EQ(0u, tableSize % 8);
    EXPECT_EQ(tableSize, Le32(file, tableOffset)) << "one entry, which holds the block";
    uint64_t signatureBytes = 0;
    ASSERT_TRUE(pe::DerElementLength(&file[tableOffset + 8], tableSize - 8, &signatureBytes));
    EXPECT_EQ(tableSize - 8, signatureBytes) << "nothing in the entry after the PKCS#7 structure";
    testfiles::WriteFileBytes(dir + "/signature.der", Bytes(file.begin() + tableOffset + 8, file.end()));
    const Outcome parsed = Shell("openssl asn1parse -inform DER -in signature.der");
    EXPECT_EQ(0, parsed.status) << parsed.err;
    EXPECT_NE(std::string::npos, parsed.out.find(":2.25.279040337870048196239474571216234954370")) << parsed.out;
    Shell("rm -f signature.der");
    EXPECT_EQ('>', file.back() == 0 ? file[file.size() - 2] : file.back());

    // Tagging again replaces the block: the same text gives the same bytes.
    ASSERT_EQ(0, Qel("tag signed.exe --tail 'other text'").status);
    EXPECT_NE(std::string::npos, Qel("list signed.exe").out.find("tail block (ansi): \"other text\""));
    ASSERT_EQ(0, Qel(std::string("tag signed.exe --tail '") + c.text + "' --tail-encoding " + c.encoding).status);
    EXPECT_EQ(file, testfiles::ReadFileBytes(dir + "/signed.exe"));
    ExpectSignatureHolds("signed.exe");
}

INSTANTIATE_TEST_SUITE_P(Encodings, SigningTag, ::testing::ValuesIn(TAG_CASES),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

TEST_F(Signing, ListAndVerifySayWhetherTheInstallerIsSigned) {
    BuildAndSign("");
    const Outcome plain = Qel("verify inst.exe");
    EXPECT_EQ("inst.exe: sound (.qelstub 1 entry, .qelarch 0 entries), not signed, no tail block\n", plain.out);
    EXPECT_NE(std::string::npos, Qel("list inst.exe").out.find("  signature: not signed\n"));
    EXPECT_NE(std::string::npos, Qel("list --json inst.exe").out.find("\"signed\":false,\"certificateTable\":null"));
    const Outcome signedRun = Qel("verify signed.exe");
    EXPECT_EQ("signed.exe: sound (.qelstub 1 entry, .qelarch 0 entries), signed, no tail block\n", signedRun.out)
        << signedRun.err;
    EXPECT_NE(std::string::npos, Qel("list signed.exe").out.find("  signature: signed (certificate table at 0x"));
}

// A second signature nested in the first is an unsigned attribute of the signer, as the tail
// is: tagging, and tagging again, keep it.
TEST_F(Signing, TagKeepsANestedSignature) {
    BuildAndSign("");
    ASSERT_EQ(0, Shell("osslsigncode sign -nest -h sha1 -certs cert.pem -key key.pem -in signed.exe -out nested.exe")
                     .status);
    ASSERT_EQ(0, Qel("tag nested.exe --tail /first").status);
    ASSERT_EQ(0, Qel("tag nested.exe --tail /second").status);
    EXPECT_NE(std::string::npos, Qel("list nested.exe").out.find("tail block (ansi): \"/second\""));
    EXPECT_EQ(0, Qel("verify nested.exe").status);
    const Outcome checked = Shell("osslsigncode verify -CAfile cert.pem -in nested.exe");
    EXPECT_EQ(0, checked.status) << checked.out << checked.err;
    EXPECT_NE(std::string::npos, checked.out.find("Number of verified signatures: 2")) << checked.out;
    Shell("rm -f nested.exe");
}

// A signed installer shorter than the loader's 64 KiB window grows to it with zero bytes
// inside the certificate entry.
TEST_F(Signing, TagMakesASmallInstallerAsLongAsTheLoadersWindow) {
    BuildAndSign("");
    ASSERT_LT(testfiles::ReadFileBytes(dir + "/signed.exe").size(), 65536u);
    ASSERT_EQ(0, Qel("tag signed.exe --tail /x --tail-encoding utf16").status);
    const Bytes file = testfiles::ReadFileBytes(dir + "/signed.exe");
    EXPECT_GE(file.size(), 65536u);
    EXPECT_LT(file.size(), 65536u + 8);
    EXPECT_NE(std::string::npos, Qel("list signed.exe").out.find("tail block (utf16): \"/x\""));
    EXPECT_EQ(0, Qel("verify signed.exe").status);
    ExpectSignatureHolds("signed.exe");
}

struct RefusedTag {
    const char* name;
    const char* prepare;     // shell command run first
    const char* arguments;
    int status;
    const char* message;
};

void PrintTo(const RefusedTag& c, std::ostream* out) { *out << c.name; }

const RefusedTag REFUSED_TAGS[] = {
    {"unsigned", "cp inst.exe t.exe", "tag t.exe --tail x", 1,
     "qelpack: t.exe: not changed: not signed; tag adds a tail block to a signed installer (give an unsigned one its "
     "block with build --tail)\n"},
    {"bytesAfterTheTable", "cp signed.exe t.exe && printf 'abc' >>t.exe", "tag t.exe --tail x", 1,
     "qelpack: t.exe: not changed: 3 bytes follow the certificate table; the loader would not find a tail block "
     "there\n"},
    {"notAnInstaller", "cp loader.exe t.exe", "tag t.exe --tail x", 1,
     "qelpack: t.exe: not changed: not an installer (no .qelstub section)\n"},
    {"textWithOpening", "cp signed.exe t.exe", "tag t.exe --tail 'a<|b'", 1, "--tail text contains \"<|\""},
    {"unknownEncoding", "cp signed.exe t.exe", "tag t.exe --tail x --tail-encoding latin1", 2,
     "qelpack tag: unknown --tail-encoding 'latin1' (ansi, utf8 or utf16)\n"},
    {"noTail", "cp signed.exe t.exe", "tag t.exe", 2, "qelpack tag: missing --tail TEXT\n"},
    {"missingFile", "rm -f t.exe", "tag t.exe --tail x", 1, "qelpack: t.exe: "},
};

class SigningRefusedTag : public Signing, public ::testing::WithParamInterface<RefusedTag> {};

TEST_P(SigningRefusedTag, FileLeftAsItWas) {
    const RefusedTag& c = GetParam();
    BuildAndSign("");
    ASSERT_EQ(0, Shell(c.prepare).status);
    const Bytes before = testfiles::ReadFileBytes(dir + "/t.exe");
    const Outcome run = Qel(c.arguments);
    EXPECT_EQ(c.status, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_EQ(before, testfiles::ReadFileBytes(dir + "/t.exe"));
    EXPECT_EQ("", Shell("ls -a | grep -v -x -e . -e .. -e out.txt -e err.txt -e cert.pem -e key.pem -e loader.exe "
                        "-e runtime.dll -e inst.exe -e signed.exe -e t.exe || true").out)
        << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningRefusedTag, ::testing::ValuesIn(REFUSED_TAGS),
                         [](const ::testing::TestParamInfo<RefusedTag>& info) { return std::string(info.param.name); });

// tag streams the file; what it writes is what the writer's tagging of the whole file gives.
TEST_F(Signing, TagWritesWhatTheWholeFileTaggingGives) {
    BuildAndSign("");
    const Bytes before = testfiles::ReadFileBytes(dir + "/signed.exe");
    ASSERT_EQ(0, Qel("tag signed.exe --tail '/S /DIR=C:\\x' --tail-encoding utf16").status);
    EXPECT_EQ(writer::TagSignedInstaller(before, writer::EncodeTailBlock("/S /DIR=C:\\x", writer::TailEncoding::Utf16)),
              testfiles::ReadFileBytes(dir + "/signed.exe"));
}

// The standard runtime's archive (one with a manifest) reads the tail as its options: a text
// it would refuse is refused before the file is touched; another runtime's tail is its own.
TEST_F(Signing, TagRefusesATailTheStandardRuntimeWouldRefuse) {
    ASSERT_EQ(0, Shell("mkdir -p a && echo x >a/f.txt").status);
    BuildAndSign("--archive a");
    const Bytes before = testfiles::ReadFileBytes(dir + "/signed.exe");
    const Outcome refused = Qel("tag signed.exe --tail '/DIR=C:\\My Dir'");
    EXPECT_EQ(2, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("qelpack tag: --tail: the runtime refuses 'Dir'")) << refused.err;
    EXPECT_EQ(before, testfiles::ReadFileBytes(dir + "/signed.exe"));
    EXPECT_EQ(0, Qel("tag signed.exe --tail '\"/DIR=C:\\My Dir\"'").status);
}

// The file offset of a section's header and raw data.
struct SectionPlace {
    size_t header;
    size_t raw;
};

SectionPlace Section(const Bytes& file, const std::string& name) {
    const size_t nt = Le32(file, 0x3C);
    const size_t table = nt + 24 + Le16(file, nt + 20);
    for (size_t i = 0; i < Le16(file, nt + 6); ++i) {
        const size_t at = table + 40 * i;
        if (std::string(reinterpret_cast<const char*>(&file[at]), 8).c_str() == name) {
            return {at, Le32(file, at + 20)};
        }
    }
    ADD_FAILURE() << "no section " << name;
    return {0, 0};
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    const char* message;  // a part of verify's message
};

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

const char CHECKSUM_FAULT[] = "the file was changed or cut short after it was written";

const Damage DAMAGES[] = {
    {"checksumField", [](Bytes& f) { f[Le32(f, 0x3C) + 24 + 64] ^= 0x01; }, CHECKSUM_FAULT},
    {"checksumFieldHighBit", [](Bytes& f) { f[Le32(f, 0x3C) + 24 + 67] ^= 0x80; }, CHECKSUM_FAULT},
    {"textSectionName", [](Bytes& f) { f[Section(f, ".text").header + 1] ^= 0x20; }, CHECKSUM_FAULT},
    {"rsrcSectionName", [](Bytes& f) { f[Section(f, ".rsrc").header + 2] ^= 0x01; }, CHECKSUM_FAULT},
    {"textSectionByte", [](Bytes& f) { f[Section(f, ".text").raw] ^= 0x10; }, CHECKSUM_FAULT},
    {"rsrcSectionByte", [](Bytes& f) { f[Section(f, ".rsrc").raw + 0x30] ^= 0x04; }, CHECKSUM_FAULT},
    {"rsrcVersionText", [](Bytes& f) { f[Section(f, ".rsrc").raw + 0x100] ^= 0x02; }, CHECKSUM_FAULT},
    {"dosHeader", [](Bytes& f) { f[0x10] ^= 0x01; }, CHECKSUM_FAULT},
    {"tailCutOff", [](Bytes& f) { f.resize(f.size() - 11); }, CHECKSUM_FAULT},
    {"tailByte", [](Bytes& f) { f[f.size() - 4] ^= 0x01; }, CHECKSUM_FAULT},
    {"cutIntoTheArchive", [](Bytes& f) { f.resize(Section(f, ".qelarch").raw + 40); }, "runs past the end of the file"},
};

class SigningDamage : public Signing, public ::testing::WithParamInterface<Damage> {};

TEST_P(SigningDamage, VerifyFailsWherePefileFindsTheChecksumWrong) {
    const Damage& c = GetParam();
    ASSERT_EQ(0, Qel("build --loader loader.exe --runtime runtime.dll --seed 1 --tail '/tail text' -o d.exe").status);
    EXPECT_EQ(0, Qel("verify d.exe").status);
    EXPECT_TRUE(PefileChecksumHolds("d.exe"));
    Bytes file = testfiles::ReadFileBytes(dir + "/d.exe");
    c.apply(file);
    testfiles::WriteFileBytes(dir + "/d.exe", file);
    const Outcome verified = Qel("verify d.exe");
    EXPECT_EQ(1, verified.status) << verified.out;
    EXPECT_NE(std::string::npos, verified.err.find(c.message)) << verified.err;
    if (std::string(c.message) == CHECKSUM_FAULT) {
        EXPECT_FALSE(PefileChecksumHolds("d.exe"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningDamage, ::testing::ValuesIn(DAMAGES),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Removing the signature leaves the zero bytes that brought the table to its boundary after
// the block, where the loader does not find it either.
TEST_F(Signing, ABlockThatARemovedSignatureLeftBehindZeroBytesIsNamed) {
    // Past 64 KiB, so that the block does not end the file on an 8-byte boundary.
    ASSERT_EQ(0, Shell("rm -rf big && mkdir big && head -c 70000 /dev/urandom >big/noise").status);
    BuildAndSign("--archive big --tail '/built'");
    ASSERT_EQ(0, Shell("rm -f removed.exe && osslsigncode remove-signature -in signed.exe -out removed.exe").status);
    const Bytes built = testfiles::ReadFileBytes(dir + "/inst.exe");
    const Bytes removed = testfiles::ReadFileBytes(dir + "/removed.exe");
    ASSERT_GT(removed.size(), built.size()) << "no zero bytes after the block: nothing to find";
    const Outcome verified = Qel("verify removed.exe");
    EXPECT_EQ(1, verified.status);
    EXPECT_NE(std::string::npos,
              verified.err.find("the tail block \"/built\" is followed by " + std::to_string(removed.size() - built.size()) +
                                " zero bytes"))
        << verified.err;
    EXPECT_NE(std::string::npos, Qel("list removed.exe").out.find("tail block that the loader does not see"));
    Shell("rm -rf big removed.exe");
}

}  // namespace

namespace {

struct TableDamage {
    const char* name;
    std::function<void(Bytes&, size_t directory)> apply;  // directory: the security entry's offset
    const char* message;
};

void PrintTo(const TableDamage& c, std::ostream* out) { *out << c.name; }

const TableDamage TABLE_DAMAGES[] = {
    {"tableInsideTheSections", [](Bytes& f, size_t d) { pe::PutLe32(f, d, 0x200); }, "does not lie in the file after the sections"},
    {"tablePastTheEnd", [](Bytes& f, size_t d) { pe::PutLe32(f, d + 4, Le32(f, d + 4) + 8); }, "does not lie in the file after the sections"},
    {"tableOffBoundary", [](Bytes& f, size_t d) { pe::PutLe32(f, d, Le32(f, d) + 4); pe::PutLe32(f, d + 4, Le32(f, d + 4) - 4); },
     "8-byte boundary"},
    {"entryLengthPastTheTable", [](Bytes& f, size_t d) { pe::PutLe32(f, Le32(f, d), Le32(f, d + 4) + 1); }, "does not fit the certificate table"},
    {"entryLengthTooSmall", [](Bytes& f, size_t d) { pe::PutLe32(f, Le32(f, d), 4); }, "does not fit the certificate table"},
    {"notAuthenticode", [](Bytes& f, size_t d) { f.at(Le32(f, d) + 6) = 1; }, "no Authenticode"},
    {"notDer", [](Bytes& f, size_t d) { f.at(Le32(f, d) + 8) = 0x31; }, "no whole PKCS#7 structure"},
    {"derPastTheEntry", [](Bytes& f, size_t d) { f.at(Le32(f, d) + 11) = 0xFF; }, "no whole PKCS#7 structure"},
};

class SigningTableDamage : public Signing, public ::testing::WithParamInterface<TableDamage> {};

// The checksum is made right again, so that the table's own fault is what is found.
TEST_P(SigningTableDamage, VerifyAndTagNameIt) {
    const TableDamage& c = GetParam();
    BuildAndSign("");
    Bytes file = testfiles::ReadFileBytes(dir + "/signed.exe");
    const size_t optional = Le32(file, 0x3C) + 24;
    c.apply(file, optional + 96 + 4 * 8);
    pe::PutLe32(file, optional + 64, installerfixture::Checksum(file, optional + 64));
    testfiles::WriteFileBytes(dir + "/t.exe", file);
    const Outcome verified = Qel("verify t.exe");
    EXPECT_EQ(1, verified.status);
    EXPECT_NE(std::string::npos, verified.err.find(std::string("qelpack: t.exe: damaged signature: "))) << verified.err;
    EXPECT_NE(std::string::npos, verified.err.find(c.message)) << verified.err;
    const Outcome tagged = Qel("tag t.exe --tail x");
    EXPECT_EQ(1, tagged.status);
    EXPECT_NE(std::string::npos, tagged.err.find(c.message)) << tagged.err;
    EXPECT_EQ(file, testfiles::ReadFileBytes(dir + "/t.exe"));
    Shell("rm -f t.exe");
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningTableDamage, ::testing::ValuesIn(TABLE_DAMAGES),
                         [](const ::testing::TestParamInfo<TableDamage>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every length of a DER structure in its one allowed form: short below 128, else the
// fewest bytes with no leading zero; constructed elements (SEQUENCE, SET, [n]) walked.
void ExpectMinimalDer(const Bytes& der, size_t at, size_t end, int depth = 0) {
    while (at < end) {
        ASSERT_LT(at + 1, end);
        const uint8_t tag = der[at];
        size_t length = der[at + 1];
        size_t header = 2;
        if (length & 0x80) {
            const size_t digits = length & 0x7F;
            ASSERT_TRUE(digits >= 1 && digits <= 4) << "at " << at;
            ASSERT_NE(0, der[at + 2]) << "a leading zero byte of a length at " << at;
            length = 0;
            for (size_t i = 0; i < digits; ++i) length = (length << 8) | der[at + 2 + i];
            header += digits;
            EXPECT_GE(length, 128u) << "a length below 128 in the long form at " << at;
        }
        ASSERT_LE(at + header + length, end) << "a length past its bytes at " << at;
        if (tag == 0x30 || tag == 0x31 || (tag & 0xE0) == 0xA0) {
            ExpectMinimalDer(der, at + header, at + header + length, depth + 1);
        }
        at += header + length;
    }
}

// Tail texts of every length around 128 bytes of the attribute's value: tag must write the
// lengths of 128 and more in the long form, as DER has them.
TEST_F(Signing, TagWritesEveryDerLengthInItsOneForm) {
    ASSERT_EQ(0, Shell("mkdir -p big && head -c 80000 /dev/urandom >big/data.bin").status);
    BuildAndSign("--archive big");
    const Bytes signedFile = testfiles::ReadFileBytes(dir + "/signed.exe");
    for (size_t length = 100; length < 140; ++length) {
        const Bytes tagged =
            writer::TagSignedInstaller(signedFile, writer::EncodeTailBlock(std::string(length, 'x'),
                                                                           writer::TailEncoding::Ansi));
        const size_t nt = Le32(tagged, 0x3C);
        const size_t tableOffset = Le32(tagged, nt + 24 + 96 + 32);
        const size_t tableSize = Le32(tagged, nt + 24 + 96 + 36);
        ASSERT_EQ(tagged.size(), tableOffset + tableSize);
        SCOPED_TRACE("tail of " + std::to_string(length));
        ExpectMinimalDer(tagged, tableOffset + 8, tagged.size());
    }
}

// A DER length must lie within its bytes, and so must what it counts.
TEST(SigningDer, ALengthRunningPastItsBytesIsRefused) {
    struct Case {
        Bytes bytes;
        bool whole;
        uint64_t length;
    };
    for (const Case& c : std::vector<Case>{{{0x30, 0x02, 1, 2}, true, 4},
                                           {{0x30, 0x03, 1, 2}, false, 0},
                                           {{0x30, 0x82, 0x01}, false, 0},
                                           {{0x30, 0x81, 0x80}, false, 0},
                                           {{0x30}, false, 0}}) {
        uint64_t length = 0;
        EXPECT_EQ(c.whole, pe::DerElementLength(c.bytes.data(), c.bytes.size(), &length)) << c.bytes.size();
        if (c.whole) {
            EXPECT_EQ(c.length, length);
        }
    }
}

// Certificate entries chain on 8-byte boundaries: an entry of 12 bytes is followed by the
// next one 16 bytes on, and a table that puts it at 12 is damaged.
TEST(SigningTable, EntriesChainWithTheirEightByteRounding) {
    const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x00};
    auto entry = [&](bool padded) {
        Bytes e = {13, 0, 0, 0, 0x00, 0x02, 0x02, 0x00};
        e.insert(e.end(), der.begin(), der.end());
        if (padded) e.resize(16, 0);
        return e;
    };
    pe::PeImage alone;
    alone.directories.resize(5);
    alone.numberOfRvaAndSizes = 5;
    Bytes chained = entry(true);
    const Bytes second = entry(true);
    chained.insert(chained.end(), second.begin(), second.end());
    alone.directories[4] = {0, static_cast<uint32_t>(chained.size())};
    const pe::CertificateTable table = pe::ReadCertificateTable(chained.data(), chained.size(), alone);
    EXPECT_EQ("", table.problem);
    EXPECT_EQ(16u, table.lastEntry);
    Bytes unrounded = entry(false);
    unrounded.insert(unrounded.end(), second.begin(), second.end());
    alone.directories[4] = {0, static_cast<uint32_t>(unrounded.size())};
    EXPECT_NE("", pe::ReadCertificateTable(unrounded.data(), unrounded.size(), alone).problem);
}

// Bytes after the certificate table hide a tail from the loader: verify names them.
TEST_F(Signing, VerifyReportsBytesAfterTheCertificateTable) {
    BuildAndSign("");
    Bytes file = testfiles::ReadFileBytes(dir + "/signed.exe");
    file.insert(file.end(), {'a', 'b', 'c'});
    const size_t checksum = Le32(file, 0x3C) + 24 + 64;
    const uint32_t sum = installerfixture::Checksum(file, checksum);
    for (int i = 0; i < 4; ++i) file[checksum + i] = static_cast<uint8_t>(sum >> (8 * i));
    testfiles::WriteFileBytes(dir + "/t.exe", file);
    const Outcome verified = Qel("verify t.exe");
    EXPECT_EQ(1, verified.status);
    EXPECT_NE(std::string::npos, verified.err.find("3 bytes follow the certificate table")) << verified.err;
}

}  // namespace
