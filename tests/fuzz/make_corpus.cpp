// Writes the seed corpora of the fuzzing targets: packages, tail blocks, version resources
// and installers made by the writer and the test fixture builders, each in the form its
// target reads (see the targets' opening comments). Usage:
//   qel_fuzz_corpus OUTDIR [--loader LOADER.EXE --runtime RUNTIME.DLL]
// OUTDIR/<target>/ receives one file per seed, named after what it holds. With a real
// loader and runtime, real installers are added to the examination seeds.
#include "tests/unit/installer_fixture.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_files.h"
#include "writer/installer_writer.h"
#include "writer/manifest.h"
#include "writer/package_writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pefixture::Bytes;

std::string outDir;

void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string folder = outDir + "/" + target;
    mkdir(folder.c_str(), 0755);
    testfiles::WriteFileBytes(folder + "/" + name, bytes);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Text-like bytes that compress into literals, matches and repeated distances.
Bytes Sample(size_t size, uint32_t seed) {
    static const char* const WORDS[] = {"entry ", "window ", "chunk ", "\r\n", "0123456789", "<|", "|>"};
    Bytes data;
    uint32_t state = seed * 2654435761u + 1;
    while (data.size() < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        if (state % 5 == 0) {
            data.push_back(static_cast<uint8_t>(state >> 8));
        } else {
            for (const char* c = WORDS[state % 7]; *c != 0 && data.size() < size; ++c) data.push_back(*c);
        }
    }
    return data;
}

writer::Entry MakeEntry(EntryId id, Bytes data, DWORD attributes = 0) {
    writer::Entry entry;
    entry.id = id;
    entry.data = std::move(data);
    entry.attributes = attributes;
    entry.lastWriteTime = {0x33333333, 0x01D30000};
    entry.creationTime = {0x22222222, 0x01D20000};
    entry.productVersion = installerfixture::Version(9, 61, 0, 6083);
    entry.fileVersion = installerfixture::Version(2016, 8, 26, 1512);
    return entry;
}

Bytes Package(const std::vector<writer::Entry>& entries, const writer::PackageOptions& options,
              writer::Damage damage = writer::Damage::None) {
    Bytes out;
    std::string error;
    if (!writer::WritePackage(entries, options, out, error, damage)) throw std::runtime_error(error);
    return out;
}

// The reader's and the examination's two input forms: a file as it is, and a package in
// its plain form (the 77-byte start, then the entry stream uncompressed), packageSize set.
Bytes AsIs(const Bytes& file) {
    Bytes input = {0x00};
    input.insert(input.end(), file.begin(), file.end());
    return input;
}

Bytes Plain(const std::vector<writer::Entry>& entries, const writer::PackageOptions& options) {
    const Bytes package = Package(entries, options);
    Bytes input = {0x03};
    input.insert(input.end(), package.begin(), package.begin() + PACKAGE_STREAM_OFFSET);
    const Bytes stream = writer::DecodedStream(entries);
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

writer::PackageOptions SmallDictionary() {
    writer::PackageOptions options;
    options.dictionarySize = 1u << 16;
    options.check0 = 0x12345678;
    return options;
}

void SeedAsIs(const std::string& target, const std::string& name, const Bytes& file) {
    Seed(target, name, AsIs(file));
}

void ReaderSeeds() {
    const writer::PackageOptions options = SmallDictionary();
    const writer::Entry runtime = MakeEntry(ENTRY_ID_RUNTIME_LIBRARY, Sample(600, 1), 5);
    const writer::Entry small = MakeEntry({0x89ABCDEF, 0x01234567}, Sample(200, 2));
    const writer::Entry empty = MakeEntry({1, 2}, {});
    SeedAsIs("reader", "empty-package", Package({}, options));
    SeedAsIs("reader", "one-entry", Package({small}, options));
    SeedAsIs("reader", "runtime-read-only", Package({runtime}, options));
    SeedAsIs("reader", "three-entries-one-empty", Package({small, empty, runtime}, options));
    writer::PackageOptions other = options;
    other.lc = 0;
    other.lp = 2;
    other.pb = 0;
    SeedAsIs("reader", "lc0-lp2-pb0", Package({small, runtime}, other));
    other = options;
    other.flags = PACKAGE_FLAG_ENCRYPTED;
    SeedAsIs("reader", "encrypted-flag", Package({small}, other));
    writer::Entry longer = small;
    longer.declaredSize = 100000;
    SeedAsIs("reader", "size-beyond-stream", Package({longer}, options));
    writer::Entry wrongMagic = small;
    wrongMagic.magic = 0x33666265;
    SeedAsIs("reader", "entry-magic-wrong", Package({small, wrongMagic}, options));
    const std::pair<const char*, writer::Damage> damages[] = {
        {"package-magic-wrong", writer::Damage::WrongMagic},
        {"version-wrong", writer::Damage::WrongVersion},
        {"check-pair-fails", writer::Damage::FailingCheckPair},
        {"properties-225", writer::Damage::PropertiesByte225},
        {"cut-in-start", writer::Damage::CutInStart},
        {"cut-in-stream", writer::Damage::CutInStream},
        {"flipped-stream-byte", writer::Damage::FlippedStreamByte},
    };
    for (const auto& damage : damages) SeedAsIs("reader", damage.first, Package({small, runtime}, options, damage.second));
    Seed("reader", "plain-three-entries", Plain({small, empty, runtime}, options));
    Seed("reader", "plain-empty-package", Plain({}, options));
    writer::Entry late = small;
    late.lastWriteTime = {0xFFFFFFFF, 0x7FFFFFFF};
    Seed("reader", "plain-latest-time", Plain({late}, options));
}

// The tail target's layout bytes (mode, two filler bytes, reach past 64 KiB) and the data.
Bytes TailInput(uint8_t mode, uint8_t fill1, uint8_t fill2, uint16_t beyond, const Bytes& data) {
    Bytes input = {mode, fill1, fill2, static_cast<uint8_t>(beyond), static_cast<uint8_t>(beyond >> 8)};
    input.insert(input.end(), data.begin(), data.end());
    return input;
}

void TailSeeds() {
    const Bytes ansi = writer::EncodeTailBlock("/S /D=C:\\Program Files\\Qel", writer::TailEncoding::Ansi);
    const Bytes utf8 = writer::EncodeTailBlock("/S caf\xC3\xA9 \xE2\x82\xAC", writer::TailEncoding::Utf8);
    const Bytes utf16 = writer::EncodeTailBlock("/S caf\xC3\xA9 \xF0\x9F\x98\x80", writer::TailEncoding::Utf16);
    const Bytes empty = writer::EncodeTailBlock("", writer::TailEncoding::Ansi);
    Seed("tail", "ansi", TailInput(0, 0, 0, 100, ansi));
    Seed("tail", "utf8", TailInput(0, 0, 0, 7, utf8));
    Seed("tail", "utf16", TailInput(1, 0, 0, 1000, utf16));
    Seed("tail", "empty-text", TailInput(0, 0, 0, 0, empty));
    Seed("tail", "window-at-64k", TailInput(1, 0, 0, 0, ansi));
    Seed("tail", "data-at-window-start", TailInput(3, 0, 0, 3, ansi));
    Seed("tail", "opener-filler", TailInput(0, '<', '|', 0, pefixture::Narrow("|>")));
    Seed("tail", "wide-opener-filler", TailInput(0, '<', 0, 1, pefixture::Utf16Le(u"|>")));
    Seed("tail", "short-file", TailInput(4, 0, 0, 0, ansi));
}

void VersionSeed(const std::string& name, const Bytes& resource) {
    Bytes wrapped = {0x80};  // a second copy of half the resource
    wrapped.insert(wrapped.end(), resource.begin(), resource.end());
    Seed("version", name, wrapped);
}

void VersionSeeds() {
    VersionSeed("loader-empty-arguments", pefixture::BuildVersionResource(pefixture::LoaderVersionLayout()));
    VersionSeed("loader-arguments", pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(u"/S /v\"x y\"")));
    pefixture::VersionLayout us = pefixture::LoaderVersionLayout(u"/A");
    us.translation = pefixture::TranslationBytes({{0x0409, 0x04B0}, {0x0000, 0x04B0}});
    us.tables[0].key = u"040904b0";
    VersionSeed("translation-0409", pefixture::BuildVersionResource(us));
    // Arguments stored as binary data, the last node of the resource.
    pefixture::VersionLayout binary;
    binary.translation = pefixture::TranslationBytes({{0x0409, 0x04B0}});
    pefixture::VersionNode value;
    value.key = u"Arguments";
    value.type = 0;
    value.value.assign(64, 'A');
    value.valueLength = 64;
    binary.tables.push_back({u"040904b0", {value}});
    VersionSeed("binary-arguments", pefixture::BuildVersionResource(binary));
    pefixture::VersionLayout none = pefixture::LoaderVersionLayout();
    none.hasTranslation = false;
    VersionSeed("no-translation", pefixture::BuildVersionResource(none));
    // A root node header and nothing more: the shortest resource that has one.
    VersionSeed("bare-node-header", {0x06, 0x00, 0x00, 0x00, 0x00, 0x00});
    Bytes whole = {0x01};
    const Bytes pe = pefixture::BuildPe32(pefixture::BuildVersionResource(pefixture::LoaderVersionLayout(u"/B")));
    whole.insert(whole.end(), pe.begin(), pe.end());
    Seed("version", "whole-file", whole);
}

void ExamineSeeds(const std::string& loaderPath, const std::string& runtimePath) {
    writer::InstallerOptions options;
    options.hasSeed = true;
    options.seed = 7;
    options.stubDictionarySize = 1u << 16;
    options.archiveDictionarySize = 1u << 16;
    writer::InputFile runtime;
    runtime.data = installerfixture::RuntimeImage(installerfixture::Version(9, 61, 0, 6083),
                                                  installerfixture::Version(2016, 8, 26, 1512));
    runtime.lastWriteTime = {0x33333333, 0x01D30000};
    const Bytes loader = installerfixture::LoaderImage();
    std::vector<writer::Entry> archive;
    writer::InputFile file;
    file.data = Sample(300, 3);
    archive.push_back(writer::MakeArchiveEntry({0x89ABCDEF, 0x01234567}, file));
    archive.push_back(writer::MakeArchiveEntry({0xFFFF0002, 0xFFFFFFFF}, file));
    SeedAsIs("examine", "installer", writer::WriteInstaller(loader, runtime, archive, options));
    options.arguments = "/S";
    SeedAsIs("examine", "installer-arguments-empty-archive", writer::WriteInstaller(loader, runtime, {}, options));
    options.hasTail = true;
    options.tail = "/D=C:\\x";
    options.tailEncoding = writer::TailEncoding::Utf16;
    SeedAsIs("examine", "installer-tail-utf16", writer::WriteInstaller(loader, runtime, {}, options));
    const writer::Entry entry = MakeEntry({0x89ABCDEF, 0x01234567}, Sample(200, 4));
    SeedAsIs("examine", "bare-package", Package({entry}, SmallDictionary()));
    Seed("examine", "plain-bare-package",
         Plain({entry, MakeEntry(ENTRY_ID_RUNTIME_LIBRARY, Sample(100, 5), 1)}, SmallDictionary()));
    if (!loaderPath.empty()) {
        writer::InputFile real;
        real.data = ReadFile(runtimePath);
        options = writer::InstallerOptions();
        options.hasSeed = true;
        options.seed = 11;
        options.stubDictionarySize = 1u << 16;
        options.archiveDictionarySize = 1u << 16;
        options.arguments = "/quiet";
        SeedAsIs("examine", "real-loader", writer::WriteInstaller(ReadFile(loaderPath), real, archive, options));
    }
}

// The runtime's command line as the loader hands it over, in UTF-16LE.
void OptionsSeed(const std::string& name, const std::u16string& line) {
    Bytes bytes;
    for (char16_t unit : line) {
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    Seed("runtime_options", name, bytes);
}

void OptionsSeeds() {
    OptionsSeed("all-options", u"\"C:\\x\\setup.exe\" /S /DIR=\"C:\\Program Files\\A\" /LOG=C:\\l.txt /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("overridden", u"setup.exe /dir=C:\\A /s /DIR=\"C:\\B\" /log=\"C:\\l og.txt\" /d:\"C:\\x\\Ä.exe\"");
    OptionsSeed("usage", u"setup.exe /? /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("usage-alone", u"/?");
    OptionsSeed("unknown-option", u"\"C:\\x\\setup.exe\" /Q /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("empty-value", u"setup.exe /DIR= /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("open-quote", u"setup.exe /DIR=\"C:\\A /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("text-after-quote", u"setup.exe /LOG=\"C:\\l\"x /d:\"C:\\x\\setup.exe\"");
    OptionsSeed("no-installer", u"setup.exe\t/S");
    OptionsSeed("unquoted-installer", u"setup.exe /d:C:\\x\\setup.exe");
}

void ManifestSeed(const std::string& name, const writer::ManifestInfo& info,
                  const std::vector<writer::ManifestFile>& files) {
    const writer::Entry entry = writer::MakeManifestEntry(info, files);
    Seed("manifest", name, entry.data);
}

void ManifestSeeds() {
    const writer::Entry readme = MakeEntry({0x7ED582B5, 0x571BBD5A}, Sample(6, 6));
    const writer::Entry big = MakeEntry({0x0CE8F552, 0x0382C70B}, Sample(1000, 7));
    const writer::Entry empty = MakeEntry({1, 2}, {});
    const writer::ManifestInfo info = {"Example Product", "1.2.0.0", "%ProgramFiles%\\Example Product", {}};
    ManifestSeed("two-files", info, {{&readme, "readme.txt"}, {&big, "docs\\data files\\big.bin"}});
    ManifestSeed("no-files", {"Ä Produkt ∑", "65535.0.65535.1", "C:\\Ä", {}}, {});
    ManifestSeed("files-and-folders", {"P", "1.0.0.0", "C:\\P", {"logs\\old", "Data", "\u00C4rger"}},
                 {{&readme, "data\\readme.txt"}, {&big, "\u00E4rger"}});
    ManifestSeed("three-files-one-empty", {"P", "0.0.0.0", "%LOCALAPPDATA%\\P\\", {}},
                 {{&empty, "a\\b\\c\\empty.dat"}, {&readme, "a\\B\\read me"}, {&big, "con1.txt"}});
}

void RecordSeed(const std::string& name, const std::string& text) {
    Seed("record", name, Bytes(text.begin(), text.end()));
}

void RecordSeeds() {
    RecordSeed("every-kind-of-line",
               "QEL-RECORD 1\nproduct-id {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\nproduct-name Example Product\n"
               "product-version 1.2.0.0\npublisher Example Maker\nscope machine\nfile-count 2\n"
               "file 6 363A3020 readme.txt\nfile 1048576 5B6C0E5E docs\\data files\\big.bin\nfolder-count 2\n"
               "folder docs\nfolder docs\\data files\nshortcut-count 2\n"
               "shortcut programs Example Product\\Example.lnk\nshortcut desktop Example.lnk\nregistry-count 1\n"
               "registry HKLM 2 Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
               "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\nvalue DisplayName\nvalue UninstallString\n");
    RecordSeed("user-without-lists",
               "QEL-RECORD 1\nproduct-id {00000000-0000-0000-0000-000000000000}\nproduct-name \xC3\x84 Produkt\n"
               "product-version 65535.0.65535.1\npublisher\nscope user\nfile-count 0\nfolder-count 0\n"
               "shortcut-count 0\nregistry-count 0\n");
    RecordSeed("two-keys",
               "QEL-RECORD 1\nproduct-id {FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}\nproduct-name P\n"
               "product-version 0.0.0.0\npublisher M\nscope user\nfile-count 1\nfile 0 00000000 a\\b\\c.txt\n"
               "folder-count 2\nfolder a\nfolder a\\b\nshortcut-count 1\nshortcut desktop P.LNK\n"
               "registry-count 2\nregistry HKCU 1 Software\\P\nvalue V\nregistry HKCU 0 Software\\Q\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: %s OUTDIR [--loader LOADER.EXE --runtime RUNTIME.DLL]\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    mkdir(outDir.c_str(), 0755);
    try {
        ReaderSeeds();
        TailSeeds();
        VersionSeeds();
        ExamineSeeds(argc == 6 ? argv[3] : "", argc == 6 ? argv[5] : "");
        OptionsSeeds();
        ManifestSeeds();
        RecordSeeds();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
