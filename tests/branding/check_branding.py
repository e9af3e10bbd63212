#!/usr/bin/env python3
"""Reads a branded installer back with parsers nobody here wrote: python3-pefile for the
version strings, the fixed versions, the section layout and the checksum, and icoutils'
wrestool for the icon group, whose images must come out byte for byte as they went in.
Builds the installer with qelpack from the real loader.

usage: check_branding.py QELPACK LOADER.EXE RUNTIME.DLL WORKDIR"""
import os
import re
import struct
import subprocess
import sys

try:
    import pefile
except ImportError:
    sys.exit('python3-pefile is missing (Debian package python3-pefile; script/bootstrap installs it)')

PNG_1X1 = bytes.fromhex(
    '89504e470d0a1a0a0000000d4948445200000001000000010806000000'
    '1f15c4890000000d4944415478da6364 60f85f0f00028701 80eb47ba92'
    '0000000049454e44ae426082'.replace(' ', ''))

BRANDING = {
    'ProductName': 'Acme \u00c9tude',
    'CompanyName': 'Acme \u00a9 Ltd',
    'FileDescription': 'Acme setup for the \u00e9tude suite, a long description ' + 'x' * 200,
    'LegalCopyright': 'Copyright \u00a9 2026 Acme',
}
PRODUCT_VERSION = (3, 1, 4, 15)
FILE_VERSION = (2026, 12, 0, 65535)
FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print('FAIL: ' + message)


def bitmap_image(size):
    head = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytes((i * 7 + size) & 0xFF for i in range(size * size * 4))
    mask = bytes(((size + 31) // 32) * 4 * size)
    return head + colour + mask


def icon_file(images):
    """images: (width, height, data); the images follow the directory in order."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, data in images:
        out += struct.pack('<BBBBHHII', width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(data for _, _, data in images)


def icon_directory(data):
    """The entries of an .ico file and each entry's image."""
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    entries = []
    for i in range(count):
        fields = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        entries.append((fields[:6], data[fields[7]:fields[7] + fields[6]]))
    return reserved, kind, entries


def run(argv):
    result = subprocess.run(argv, capture_output=True)
    check(result.returncode == 0, '%s: exit %d: %s' % (argv[0], result.returncode, result.stderr.decode()))
    return result


def resources(path):
    """Every resource of the file: (type, name, language) -> its bytes."""
    pe = pefile.PE(path)
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


def resources_company(path):
    pe = pefile.PE(path)
    for info in pe.FileInfo[0]:
        if info.Key == b'StringFileInfo':
            return info.StringTable[0].entries[b'CompanyName'].decode()
    return ''


def version_text(parts):
    return '.'.join(str(p) for p in parts)


def main():
    qelpack, loader, runtime, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    images = [(16, 16, bitmap_image(16)), (32, 32, bitmap_image(32)), (256, 256, bitmap_image(256)),
              (1, 1, PNG_1X1)]
    icon = icon_file(images)
    icon_path = os.path.join(work, 'brand.ico')
    with open(icon_path, 'wb') as f:
        f.write(icon)
    installer = os.path.join(work, 'branded.exe')
    run([qelpack, 'build', '--loader', loader, '--runtime', runtime, '--seed', '3', '--args', '/S',
         '--product-name', BRANDING['ProductName'], '--company', BRANDING['CompanyName'],
         '--description', BRANDING['FileDescription'], '--copyright', BRANDING['LegalCopyright'],
         '--product-version', version_text(PRODUCT_VERSION), '--file-version', version_text(FILE_VERSION),
         '--icon', icon_path, '-o', installer])
    if FAILURES:
        return 1

    pe = pefile.PE(installer)
    check(pe.verify_checksum(), 'the PE checksum does not hold')
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b'StringFileInfo':
            for table in info.StringTable:
                check(table.LangID == b'000004b0', 'string table %r, not 000004b0' % table.LangID)
                strings.update({k.decode(): v.decode('utf-8') for k, v in table.entries.items()})
    for key, value in BRANDING.items():
        check(strings.get(key) == value, '%s is %r, not %r' % (key, strings.get(key), value))
    check(strings.get('ProductVersion') == version_text(PRODUCT_VERSION), 'ProductVersion %r' % strings.get('ProductVersion'))
    check(strings.get('FileVersion') == version_text(FILE_VERSION), 'FileVersion %r' % strings.get('FileVersion'))
    check(strings.get('Arguments') == '/S', 'Arguments %r' % strings.get('Arguments'))
    check(strings.get('PackageCode', '').startswith('{') and len(strings['PackageCode']) == 38,
          'PackageCode %r' % strings.get('PackageCode'))
    check(strings.get('OriginalFilename') == 'branded.exe', 'OriginalFilename follows the installer')
    check(strings.get('InternalName') == 'branded', 'InternalName follows the installer')
    fixed = pe.VS_FIXEDFILEINFO[0]
    ms_ls = lambda v: ((v[0] << 16) | v[1], (v[2] << 16) | v[3])
    check((fixed.ProductVersionMS, fixed.ProductVersionLS) == ms_ls(PRODUCT_VERSION), 'fixed product version')
    check((fixed.FileVersionMS, fixed.FileVersionLS) == ms_ls(FILE_VERSION), 'fixed file version')

    # The layout: sections adjacent in memory, SizeOfImage at the last one's end, the
    # resource directory at the start of the section named .rsrc, the packages last.
    opt = pe.OPTIONAL_HEADER
    align = lambda v, a: (v + a - 1) // a * a
    names = [s.Name.rstrip(b'\0').decode() for s in pe.sections]
    # The tree is rebuilt in the loader's own .rsrc (its .reloc moved along): no retired copy.
    check(names[-4:] == ['.rsrc', '.reloc', '.qelstub', '.qelarch'], 'sections %s' % names)
    for before, after in zip(pe.sections, pe.sections[1:]):
        check(after.VirtualAddress == align(before.VirtualAddress + before.Misc_VirtualSize, opt.SectionAlignment),
              'section %s does not follow %s in memory' % (after.Name, before.Name))
        check(after.PointerToRawData >= before.PointerToRawData + before.SizeOfRawData, 'raw data overlaps')
    last = pe.sections[-1]
    check(opt.SizeOfImage == align(last.VirtualAddress + last.Misc_VirtualSize, opt.SectionAlignment), 'SizeOfImage')
    check(opt.SizeOfInitializedData == sum(s.SizeOfRawData for s in pe.sections if s.Characteristics & 0x40),
          'SizeOfInitializedData is not the sum of the initialized sections')
    rsrc = pe.sections[names.index('.rsrc')]
    directory = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE']]
    check(directory.VirtualAddress == rsrc.VirtualAddress and directory.Size == rsrc.Misc_VirtualSize,
          'the resource directory is not the .rsrc section')
    check(len(pe.get_warnings()) == 0, 'pefile warns: %s' % pe.get_warnings())

    # The application manifest names the product, its version and its description.
    manifests = [entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries if entry.id == 24]
    check(len(manifests) == 1, 'one manifest type')
    leaf = manifests[0].directory.entries[0].directory.entries[0].data.struct
    xml = pe.get_data(leaf.OffsetToData, leaf.Size).decode('utf-8')
    identity = re.search(r'<assemblyIdentity[^>]*>', xml).group(0)
    check('version="%s"' % version_text(PRODUCT_VERSION) in identity, 'manifest version: %s' % identity)
    check('name="Qel.Setup.Loader"' not in identity and '.Setup"' in identity, 'manifest name: %s' % identity)
    check('<description>%s</description>' % BRANDING['FileDescription'].replace('&', '&amp;') in xml,
          'manifest description: %s' % xml)
    check('level="requireAdministrator"' in xml, 'the execution level is kept')

    # The icon group, extracted as an .ico: the same entries and the same images.
    extracted = os.path.join(work, 'extracted.ico')
    run(['wrestool', '-x', '--type=14', '--output=' + extracted, installer])
    with open(extracted, 'rb') as f:
        got = f.read()
    reserved, kind, entries = icon_directory(got)
    _, _, wanted = icon_directory(icon)
    check((reserved, kind) == (0, 1), 'the extracted file is not an icon')
    check([e for e, _ in entries] == [e for e, _ in wanted], 'the group entries differ from the icon file')
    check([d for _, d in entries] == [d for _, d in wanted], 'the extracted images differ from the icon file')
    # wrestool writes zero bytes after the last image (it does so for the plain loader too).
    check(got[:len(icon)] == icon and not got[len(icon):].strip(b'\0'), 'the extracted .ico is not the input icon')
    listing = run(['wrestool', '-l', installer]).stdout.decode()
    check(listing.count('--type=3 ') == len(images), 'icons listed: %s' % listing)

    # Branding that sets a string to the text it has changes no resource at all: the tree
    # written anew holds the loader's resources byte for byte.
    plain = os.path.join(work, 'plain.exe')
    # Named as the loader is, so that InternalName and OriginalFilename stay as they are.
    os.makedirs(os.path.join(work, 'same'), exist_ok=True)
    same = os.path.join(work, 'same', 'loader.exe')
    run([qelpack, 'build', '--loader', loader, '--runtime', runtime, '--seed', '3', '-o', plain])
    run([qelpack, 'build', '--loader', loader, '--runtime', runtime, '--seed', '3',
         '--company', resources_company(plain), '-o', same])
    check(resources(plain) == resources(same), 'a rebuild that changes nothing changes resources')
    print('checked %s: %d strings, %d icon images' % (installer, len(strings), len(entries)))
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
