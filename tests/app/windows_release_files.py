#!/usr/bin/env python3
"""windows_release_files.py ZIP SYMBOLS_ZIP SETUP_EXE

What Windows shows of the released files, read from the files themselves
with the PE format as Microsoft documents it ("PE Format": the COFF header,
the optional header's data directories, the resource directory tree):

- the program carries an icon group with the sizes Explorer, the taskbar and
  Alt+Tab ask for, and the installer an icon too;
- the program and both libraries carry a version resource and a manifest
  that names Windows 10/11 (the program's: resource 1, the libraries': 2);
- every binary of the zip is fully stripped (no COFF symbol table, no debug
  sections), and the symbols zip holds their debug information;
- the zip carries the licence and the third-party notices.
Prints one line per check; exits 1 when one fails.
"""

import io
import struct
import sys
import zipfile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
WIN10_GUID = b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
failures = 0


def check(what, ok):
    global failures
    print(("ok - " if ok else "FAILED - ") + what)
    failures += 0 if ok else 1


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        (_, self.nsections, _, self.symtab, self.nsymbols, optsize, _) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        dirs = opt + (112 if magic == 0x20B else 96)
        self.sections = []
        for i in range(self.nsections):
            s = opt + optsize + 40 * i
            name = data[s:s + 8].rstrip(b"\0")
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((name, va, vsize, raw, rawsize))
        self.rsrc_rva, self.rsrc_size = struct.unpack_from("<II", data, dirs + 8 * 2)

    def offset(self, rva):
        for _, va, vsize, raw, rawsize in self.sections:
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        raise ValueError("rva outside every section")

    def resources(self):
        """{(type, name): bytes} of the first language of each."""
        out = {}
        if not self.rsrc_rva:
            return out
        base = self.offset(self.rsrc_rva)

        def entries(off):
            named, ids = struct.unpack_from("<HH", self.data, base + off + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + off + 16 + 8 * i)
                yield ident, target

        for rtype, t in entries(0):
            for rname, n in entries(t & 0x7FFFFFFF):
                for _, leaf in entries(n & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    off = self.offset(rva)
                    out[(rtype, rname)] = self.data[off:off + size]
                    break
        return out

    def section_name(self, name):
        # A name longer than 8 bytes is "/offset" into the COFF string table,
        # which follows the symbol table.
        if not name.startswith(b"/") or not self.symtab:
            return name
        start = self.symtab + 18 * self.nsymbols + int(name[1:])
        return self.data[start:self.data.index(b"\0", start)]

    def debug_sections(self):
        names = [self.section_name(n) for n, *_ in self.sections]
        return [n for n in names if n.startswith(b".debug")]


def icon_sizes(group):
    _, _, count = struct.unpack_from("<HHH", group, 0)
    sizes = []
    for i in range(count):
        w = group[6 + 14 * i]
        sizes.append(256 if w == 0 else w)
    return sorted(sizes)


def main(zip_path, symbols_path, setup_path):
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
        folder = names[0].split("/")[0]
        files = {n.split("/", 1)[1]: z.read(n) for n in names if not n.endswith("/")}
    for doc in ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
        check(f"the zip carries {doc}", doc in files)
    license_text = files.get("LICENSE.txt", b"")
    check("the licence is the GNU GPL, version 3", b"GNU GENERAL PUBLIC LICENSE" in license_text
          and b"Version 3, 29 June 2007" in license_text)
    notices = files.get("THIRD-PARTY-NOTICES.txt", b"")
    for part in (b"JUCE", b"zlib", b"libpng", b"libjpeg-turbo", b"winpthreads", b"GCC runtime"):
        check(f"the notices cover {part.decode()}", part in notices)

    program = Pe(files["TAV-MOLUpdate.exe"])
    res = program.resources()
    groups = [v for (t, _), v in res.items() if t == RT_GROUP_ICON]
    sizes = icon_sizes(groups[0]) if groups else []
    check(f"the program has an icon with 16, 32, 48 and 256 pixels ({sizes})",
          all(s in sizes for s in (16, 32, 48, 256)))
    for name, resource_id in (("TAV-MOLUpdate.exe", 1), ("hidport.dll", 2), ("tavmsg.dll", 2)):
        pe = Pe(files[name])
        r = pe.resources()
        check(f"{name} has a version resource", any(t == RT_VERSION for t, _ in r))
        manifest = r.get((RT_MANIFEST, resource_id), b"")
        check(f"{name} has manifest {resource_id}, naming Windows 10 and 11",
              WIN10_GUID in manifest)
        check(f"{name} is fully stripped (symbols {pe.nsymbols}, debug sections "
              f"{len(pe.debug_sections())})", pe.nsymbols == 0 and not pe.debug_sections())
    check("the program keeps asking for no elevation",
          b'level="asInvoker"' in res.get((RT_MANIFEST, 1), b""))

    with zipfile.ZipFile(symbols_path) as z:
        debug = {n.rsplit("/", 1)[-1]: z.read(n) for n in z.namelist() if n.endswith(".debug")}
    for name in ("TAV-MOLUpdate.exe", "hidport.dll", "tavmsg.dll"):
        d = debug.get(name + ".debug")
        check(f"the symbols zip holds {name}.debug with its debug information",
              d is not None and Pe(d).debug_sections())

    with open(setup_path, "rb") as f:
        setup = Pe(f.read())
    check("the installer has an icon", any(t == RT_GROUP_ICON for t, _ in setup.resources()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
