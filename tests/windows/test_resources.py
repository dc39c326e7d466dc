"""What the Windows programs carry in their files: DorvelPatcher's manifest,
icon and version resource, read back with windres, and for both programs
their subsystem and the DLLs they import (system ones only: everything else
is linked statically)."""

import os
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

import wine_harness as wine

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3

# Windows' own DLLs; a DLL of a library (zlib1, libpng16, libstdc++-6,
# libgcc_s, libwinpthread-1) would have to be shipped beside the program.
SYSTEM_DLLS = {"advapi32.dll", "comdlg32.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
               "version.dll", "wininet.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll", "rpcrt4.dll",
               "uuid.dll", "comctl32.dll", "dwmapi.dll", "uxtheme.dll"}

MANIFEST_NAMESPACES = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}


def read_resources(exe):
    """The resources of a program as {(type, name): data}, from the .res file
    that windres writes for it; names are numbers or upper-case texts."""
    with wine.temporary_folder() as folder:
        res_file = os.path.join(folder, "resources.res")
        subprocess.run(["x86_64-w64-mingw32-windres", "-i", exe, "-O", "res", "-o", res_file],
                       check=True, capture_output=True, timeout=60)
        with open(res_file, "rb") as file:
            data = file.read()

    def identifier(offset):
        if struct.unpack_from("<H", data, offset)[0] == 0xFFFF:
            return struct.unpack_from("<H", data, offset + 2)[0], offset + 4
        end = offset
        while struct.unpack_from("<H", data, end)[0] != 0:
            end += 2
        return data[offset:end].decode("utf-16-le").upper(), end + 2

    resources = {}
    offset = 0
    while offset + 8 <= len(data):
        size, header_size = struct.unpack_from("<II", data, offset)
        kind, after_kind = identifier(offset + 8)
        name, _ = identifier(after_kind)
        body = offset + header_size
        resources[(kind, name)] = data[body:body + size]
        offset = (body + size + 3) & ~3
    return resources


def subsystem_of(exe):
    with open(exe, "rb") as file:
        data = file.read(4096)
    pe_header = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe_header:pe_header + 4] == b"PE\0\0"
    optional_header = pe_header + 24
    return struct.unpack_from("<H", data, optional_header + 68)[0]


def imported_dlls(exe):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    return {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}


class ProgramFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.patcher = wine.program("DORVEL_PATCHER_EXE")
        cls.mcp = wine.program("DORVEL_MCP_EXE")
        cls.resources = read_resources(cls.patcher)

    def test_patcher_manifest_asks_for_the_invokers_rights_and_common_controls_6(self):
        manifest = ElementTree.fromstring(self.resources[(RT_MANIFEST, 1)])

        identity = manifest.find("v1:assemblyIdentity", MANIFEST_NAMESPACES)
        self.assertEqual((identity.get("name"), identity.get("version")), ("Dorvel.DorvelPatcher", "0.8.0.0"))

        levels = manifest.findall(".//v3:requestedExecutionLevel", MANIFEST_NAMESPACES)
        self.assertEqual([(level.get("level"), level.get("uiAccess")) for level in levels],
                         [("asInvoker", "false")])

        dependencies = manifest.findall(".//v1:dependentAssembly/v1:assemblyIdentity", MANIFEST_NAMESPACES)
        self.assertEqual([(d.get("name"), d.get("version"), d.get("publicKeyToken")) for d in dependencies],
                         [("Microsoft.Windows.Common-Controls", "6.0.0.0", "6595b64144ccf1df")])

    def test_patcher_icon_holds_16_32_48_and_256_pixels(self):
        groups = [data for (kind, _), data in self.resources.items() if kind == RT_GROUP_ICON]
        self.assertTrue(groups, "no icon in the program's resources")

        for group in groups:
            _, kind, count = struct.unpack_from("<HHH", group, 0)
            self.assertEqual(kind, 1)
            entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
            # A width of 0 means 256.
            self.assertEqual(sorted((width or 256, bits) for width, _, _, _, _, bits, _, _ in entries),
                             [(16, 32), (32, 32), (48, 32), (256, 32)])

            for width, height, _, _, _, _, size, icon_id in entries:
                with self.subTest(width=width or 256):
                    image = self.resources[(RT_ICON, icon_id)]
                    self.assertEqual(len(image), size)
                    self.assertEqual(width, height)
                    if width == 0:
                        self.assertTrue(image.startswith(b"\x89PNG\r\n\x1a\n"), "256 pixels as PNG")
                    else:
                        header_size, bitmap_width, _, _, bit_count = struct.unpack_from("<IiiHH", image, 0)
                        self.assertEqual((header_size, bitmap_width, bit_count), (40, width, 32))

    def test_patcher_version_resource_is_0_8_0(self):
        version = self.resources[(RT_VERSION, 1)]

        fixed = version.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls = struct.unpack_from("<II", version, fixed + 8)
        self.assertEqual((file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF), (0, 8, 0, 0))

        texts = version.decode("utf-16-le", errors="replace")
        for key in ("FileVersion", "ProductVersion"):
            with self.subTest(key=key):
                self.assertRegex(texts, key + "\0+0\\.8\\.0\0")

    def test_programs_are_gui_and_console_programs_that_need_only_system_dlls(self):
        cases = [("DorvelPatcher", self.patcher, SUBSYSTEM_GUI), ("DorvelMCP", self.mcp, SUBSYSTEM_CONSOLE)]
        for name, exe, subsystem in cases:
            with self.subTest(program=name):
                self.assertEqual(subsystem_of(exe), subsystem)
                self.assertEqual(imported_dlls(exe) - SYSTEM_DLLS, set())
                self.assertIn("wininet.dll" if name == "DorvelPatcher" else "ws2_32.dll", imported_dlls(exe))


if __name__ == "__main__":
    unittest.main(verbosity=2)
