#!/usr/bin/env python3
"""Writes the loader's version resource in its binary form (VS_VERSIONINFO), because the
resource compiler ends a string value at its first NUL and so cannot make the Arguments
room: 64 NUL characters whose recorded length is 64. The room and the PackageCode text are
what the installer builder fills in later, in place."""
import struct
import sys

FILE_VERSION = (9, 61, 0, 6083)
PRODUCT_VERSION = (9, 61, 0, 6083)
LANGUAGE = 0x0000
CODE_PAGE = 0x04B0
ARGUMENTS_UNITS = 64
PACKAGE_CODE = '{00000000-0000-0000-0000-000000000000}'

VERSION_TEXT = '.'.join(str(part) for part in FILE_VERSION)
STRINGS = [
    ('CompanyName', 'Qel'),
    ('FileDescription', 'Qel Setup Loader'),
    ('FileVersion', VERSION_TEXT),
    ('InternalName', 'loader'),
    ('LegalCopyright', 'Copyright (C) Qel developers'),
    ('OriginalFilename', 'loader.exe'),
    ('ProductName', 'Qel Setup Loader'),
    ('ProductVersion', '.'.join(str(part) for part in PRODUCT_VERSION)),
]

VS_FFI_SIGNATURE = 0xFEEF04BD
VS_FFI_STRUCVERSION = 0x00010000
VS_FFI_FILEFLAGSMASK = 0x3F
VOS_NT_WINDOWS32 = 0x00040004
VFT_APP = 1
TYPE_BINARY = 0
TYPE_TEXT = 1


def pad(data):
    return data + b'\0' * (-len(data) % 4)


def utf16z(text):
    return text.encode('utf-16-le') + b'\0\0'


def block(key, value, value_length, value_type, children=b''):
    """One node: wLength, wValueLength, wType, the key, padding, the value, padding,
    then the children, each of which starts on a 32-bit boundary."""
    head = pad(struct.pack('<HHH', 0, value_length, value_type) + utf16z(key))
    body = head + value
    if children:
        body = pad(body) + children
    return struct.pack('<H', len(body)) + body[2:]


def string(key, units):
    """A string value of exactly the given UTF-16 units; its length counts them all."""
    value = b''.join(struct.pack('<H', unit) for unit in units)
    return pad(block(key, value, len(units), TYPE_TEXT))


def text(key, value):
    return string(key, list(struct.unpack('<%dH' % (len(value) + 1), utf16z(value))))


def version_ms_ls(parts):
    major, minor, build, revision = parts
    return (major << 16) | minor, (build << 16) | revision


def fixed_info():
    file_ms, file_ls = version_ms_ls(FILE_VERSION)
    product_ms, product_ls = version_ms_ls(PRODUCT_VERSION)
    return struct.pack('<13I', VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, file_ms, file_ls,
                       product_ms, product_ls, VS_FFI_FILEFLAGSMASK, 0, VOS_NT_WINDOWS32,
                       VFT_APP, 0, 0, 0)


def version_info():
    strings = b''.join(text(key, value) for key, value in STRINGS)
    strings += string('Arguments', [0] * ARGUMENTS_UNITS)
    strings += text('PackageCode', PACKAGE_CODE)
    table = block('%04x%04x' % (LANGUAGE, CODE_PAGE), b'', 0, TYPE_TEXT, strings)
    string_info = pad(block('StringFileInfo', b'', 0, TYPE_TEXT, pad(table)))
    translation = pad(block('Translation', struct.pack('<HH', LANGUAGE, CODE_PAGE), 4,
                            TYPE_BINARY))
    var_info = pad(block('VarFileInfo', b'', 0, TYPE_TEXT, translation))
    fixed = fixed_info()
    return block('VS_VERSION_INFO', fixed, len(fixed), TYPE_BINARY, string_info + var_info)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: make_version.py OUTPUT.bin')
    with open(sys.argv[1], 'wb') as f:
        f.write(version_info())


if __name__ == '__main__':
    main()
