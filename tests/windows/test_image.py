"""The Windows executable as a file: its PE headers and its resources, read
with pefile. What Windows reads from the file must be exactly this: the
loader's settings, nine resources under language 1033, the icons as PNG,
the version block and the manifest."""

import struct
import xml.etree.ElementTree as ElementTree

import pefile
import pytest

from conftest import SOURCE_DIR, setting

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANGUAGE = 1033
GROUP_ID = 32512
ICON_SIZES = (32, 16, 24, 48, 64, 256)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# DLLs that every Windows installation carries. Anything else (a MinGW
# runtime DLL above all) would make the executable fail to start elsewhere.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
    "iphlpapi.dll", "ole32.dll", "shell32.dll", "user32.dll",
}


@pytest.fixture(scope="module")
def pe(mirtelo_exe):
    image = pefile.PE(str(mirtelo_exe))
    yield image
    image.close()


def resources(pe):
    """(type, id, language, bytes) for every resource, in directory order."""
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found.append((kind.id, name.id, language.id,
                              pe.get_data(entry.OffsetToData, entry.Size)))
    return found


def resource(pe, kind, ident):
    matches = [data for k, i, _, data in resources(pe) if (k, i) == (kind, ident)]
    assert len(matches) == 1
    return matches[0]


def ico_images():
    """The PNG images of icons/icon.ico, in file order."""
    data = (SOURCE_DIR / "icons" / "icon.ico").read_bytes()
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for index in range(count):
        *_, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        images.append(data[offset:offset + size])
    return images


def png_chunks(data):
    assert data[:8] == PNG_SIGNATURE
    chunks, pos = [], 8
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    assert pos == len(data), "bytes after the last chunk"
    return chunks


def test_headers_give_a_64_bit_gui_program_for_windows_6(pe):
    optional = pe.OPTIONAL_HEADER
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert optional.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    assert optional.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
    assert (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion) == (6, 0)
    assert (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion) == (6, 0)
    assert (optional.SizeOfStackReserve, optional.SizeOfStackCommit) == (0x100000, 0x1000)


@pytest.mark.parametrize("flag", [
    "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
    "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE",
    "IMAGE_DLLCHARACTERISTICS_NX_COMPAT",
    "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE",
])
def test_dll_characteristics(pe, flag):
    assert pe.OPTIONAL_HEADER.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]


def test_dynamic_base_keeps_its_relocations(pe):
    # ASLR needs the relocation table; a stripped one would pin the image.
    assert not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    assert pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]].Size > 0


def test_imports_only_system_dlls(pe):
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, f"non-system DLLs imported: {sorted(imported - SYSTEM_DLLS)}"
    assert not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT")


def test_web_view_loader_ships_beside_the_executable_and_is_not_imported(pe, mirtelo_exe):
    # Loaded at run time by full path: an import would be searched for along
    # the DLL search path, and a missing one would stop the process before
    # it could say what is wrong.
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert "webview2loader.dll" not in imported
    shipped = mirtelo_exe.parent / "WebView2Loader.dll"
    assert shipped.read_bytes() == (SOURCE_DIR / "third_party" / "webview2" / "x64" / "WebView2Loader.dll").read_bytes()
    loader = pefile.PE(str(shipped))
    try:
        assert loader.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
        exported = {symbol.name.decode() for symbol in loader.DIRECTORY_ENTRY_EXPORT.symbols if symbol.name}
        assert {"CreateCoreWebView2EnvironmentWithOptions", "GetAvailableCoreWebView2BrowserVersionString"} <= exported
    finally:
        loader.close()


def test_exactly_nine_resources_in_order(pe):
    found = [(kind, ident, language) for kind, ident, language, _ in resources(pe)]
    assert found == [(RT_ICON, i, LANGUAGE) for i in range(1, 7)] + [
        (RT_GROUP_ICON, GROUP_ID, LANGUAGE),
        (RT_VERSION, 1, LANGUAGE),
        (RT_MANIFEST, 1, LANGUAGE),
    ]


@pytest.mark.parametrize("ident, size", list(enumerate(ICON_SIZES, start=1)))
def test_icon_image_is_the_artwork_png(pe, ident, size):
    data = resource(pe, RT_ICON, ident)
    assert data == ico_images()[ident - 1], "not byte-identical to icons/icon.ico"

    chunks = png_chunks(data)
    kinds = [kind for kind, _ in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
    assert set(kinds[1:-1]) == {b"IDAT"}, f"chunks besides IHDR, IDAT, IEND: {kinds}"
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (width, height) == (size, size)
    assert (depth, colour) == (8, 6), "RGBA with 8 bits a channel"
    assert (compression, filtering, interlace) == (0, 0, 0)


def test_icon_group_directory(pe):
    data = resource(pe, RT_GROUP_ICON, GROUP_ID)
    assert len(data) == 6 + 14 * len(ICON_SIZES)
    assert struct.unpack_from("<HHH", data, 0) == (0, 1, len(ICON_SIZES))
    for index, size in enumerate(ICON_SIZES):
        ident = index + 1
        entry = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * index)
        stored = 0 if size == 256 else size
        assert entry == (stored, stored, 0, 0, 1, 32, len(resource(pe, RT_ICON, ident)), ident), f"entry {ident}"


def version_node(data, pos=0):
    """One VS_VERSIONINFO node: (key, value bytes, children), and its end."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = data.index(b"\0\0", pos + 6)
    while (key_end - pos - 6) % 2:
        key_end = data.index(b"\0\0", key_end + 1)
    key = data[pos + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + value_size]
    cursor = (cursor + value_size + 3) & ~3
    children = []
    while cursor < end:
        child, child_end = version_node(data, cursor)
        children.append(child)
        cursor = (child_end + 3) & ~3
    return (key, kind, value, children), end


def test_version_block(pe):
    data = resource(pe, RT_VERSION, 1)
    (key, _, fixed, children), end = version_node(data)
    assert key == "VS_VERSION_INFO"
    assert end == len(data)

    major, minor, patch = (int(part) for part in setting("MIRTELO_VERSION").split("."))
    fields = struct.unpack("<13I", fixed)
    assert fields == (
        0xFEEF04BD, 0x00010000,
        (major << 16) | minor, patch << 16,   # file version x.y.z.0
        (major << 16) | minor, patch << 16,   # product version
        0x3F, 0, 0x00040004, 1, 0, 0, 0,
    )

    assert [child[0] for child in children] == ["StringFileInfo", "VarFileInfo"]
    tables = children[0][3]
    assert [table[0] for table in tables] == ["000004b0"]
    strings = [(name, kind, value.decode("utf-16-le")) for name, kind, value, _ in tables[0][3]]
    product = setting("MIRTELO_PRODUCT_NAME")
    executable = setting("MIRTELO_EXECUTABLE_NAME")
    version = setting("MIRTELO_VERSION")
    # Text values, each with its terminating zero.
    assert strings == [(name, 1, text + "\0") for name, text in [
        ("CompanyName", product),
        ("FileDescription", product),
        ("FileVersion", version),
        ("InternalName", executable),
        ("LegalCopyright", setting("MIRTELO_COPYRIGHT")),
        ("OriginalFilename", executable + ".exe"),
        ("ProductName", product),
        ("ProductVersion", version),
    ]]

    variables = children[1][3]
    assert [(name, kind, value) for name, kind, value, _ in variables] == [
        ("Translation", 0, struct.pack("<HH", 0x0000, 0x04B0))]


def test_manifest_bytes(pe):
    data = resource(pe, RT_MANIFEST, 1)
    assert data == (SOURCE_DIR / "resources" / "app.manifest").read_bytes()
    assert not data.startswith(b"\xef\xbb\xbf"), "byte-order mark"
    assert not data.lstrip().startswith(b"<?xml"), "XML declaration"

    namespace = "{urn:schemas-microsoft-com:asm.v1}"
    assembly = ElementTree.fromstring(data.decode("utf-8"))
    assert assembly.tag == namespace + "assembly"
    assert assembly.attrib == {"manifestVersion": "1.0"}
    assert [child.tag for child in assembly] == [namespace + "dependency"]
    dependency = assembly[0]
    assert [child.tag for child in dependency] == [namespace + "dependentAssembly"] and not dependency.attrib
    dependent = dependency[0]
    assert [child.tag for child in dependent] == [namespace + "assemblyIdentity"] and not dependent.attrib
    identity = dependent[0]
    assert len(identity) == 0
    assert list(identity.attrib.items()) == [
        ("type", "win32"),
        ("name", "Microsoft.Windows.Common-Controls"),
        ("version", "6.0.0.0"),
        ("processorArchitecture", "*"),
        ("publicKeyToken", "6595b64144ccf1df"),
        ("language", "*"),
    ]
