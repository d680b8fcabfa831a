#!/usr/bin/python3
"""Static checks of the 32-bit DKLINK08.dll, the drop-in for hosts of the original library.

Usage: check_dll.py BUILD-DIR   (the i686 build: DKLINK08.dll, and symbols/DKLINK08.dll, the same
image before stripping, which names the operation table for the check of its slots)

Prints one line per check and "N passed, N failed"; exits non-zero when a check fails.
"""
import re
import subprocess
import sys
from pathlib import Path

import pefile

SLOTS = 49
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
TABLE_SYMBOL = "__ZTVN2dk10CommObjectE"  # the table of the library's object class
# Operations whose own code must remove their arguments (4 bytes each), `this` coming in ECX.
CALLEE_POPS = {"__ZN2dk10CommObject11waitForIdleEjjj": 12, "__ZN2dk10CommObject11noOperationEj": 4}
TRACE_SYMBOL = "__Z13_TraceMessagePKcz"

results = []


def check(ok, what):
    results.append(bool(ok))
    print(("ok     " if ok else "FAILED ") + what)


def version_of(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def main(build):
    dll = pefile.PE(str(build / "DKLINK08.dll"))
    unstripped = build / "symbols" / "DKLINK08.dll"

    check(dll.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
          "machine i386")
    check(dll.OPTIONAL_HEADER.Magic == 0x10B, "a 32-bit image (PE32)")
    check(dll.FILE_HEADER.Characteristics & 0x2000, "a dynamic-link library")
    check(dll.OPTIONAL_HEADER.Subsystem == 2, "for the Windows GUI subsystem")

    exports = dll.DIRECTORY_ENTRY_EXPORT
    names = {symbol.ordinal: symbol.name.decode() if symbol.name else None
             for symbol in exports.symbols}
    check(exports.struct.Base == 1, "export ordinal base 1")
    check(names == {1: "DKLL_DeleteObject", 2: "DKLL_GetObject"},
          f"exports exactly DKLL_DeleteObject @1 and DKLL_GetObject @2 (got {names})")
    check(all(symbol.forwarder is None for symbol in exports.symbols), "no forwarded export")
    check(dll.get_string_at_rva(exports.struct.Name) == b"DKLINK08.dll", "module name DKLINK08.dll")

    imported = sorted(entry.dll.decode() for entry in dll.DIRECTORY_ENTRY_IMPORT)
    check(all(name.lower() in SYSTEM_DLLS for name in imported),
          f"imports only system DLLs ({', '.join(imported)})")
    check(not hasattr(dll, "DIRECTORY_ENTRY_DELAY_IMPORT"), "no delayed imports")

    fixed = dll.VS_FIXEDFILEINFO[0]
    check(version_of(fixed.FileVersionMS, fixed.FileVersionLS) == (1, 0, 1, 26),
          "file version 1.0.1.26")
    check(version_of(fixed.ProductVersionMS, fixed.ProductVersionLS) == (3, 0, 0, 0),
          "product version 3.0.0.0")
    check(fixed.FileType == 2 and fixed.FileOS == 0x40004,
          "file type: dynamic-link library for 32-bit Windows NT")
    tables = [table for info in dll.FileInfo for entry in info
              if entry.Key == b"StringFileInfo" for table in entry.StringTable]
    check([table.LangID for table in tables] == [b"041104b0"], "one string block, 041104b0")
    strings = {key.decode(): value.decode() for table in tables
               for key, value in table.entries.items()}
    expected = {"FileDescription": "DKLINK08", "InternalName": "DKLINK08",
                "OriginalFilename": "DKLINK08.dll", "FileVersion": "1, 0, 1, 26",
                "ProductVersion": "3, 0, 0, 0"}
    for key, value in expected.items():
        check(strings.get(key) == value, f'{key} "{value}" (got {strings.get(key)!r})')
    check(strings.get("CompanyName", "") == "" and strings.get("LegalCopyright", "") == "",
          "the maker's fields are empty")

    # The operation table: located by its symbol in the image before stripping (whose sections
    # are the same bytes), 8 bytes of header (offset to top, type information) and 49 addresses
    # of code, and nothing after them up to the next object.
    symbols = subprocess.run(["i686-w64-mingw32-nm", "--numeric-sort", str(unstripped)],
                             check=True, capture_output=True, text=True).stdout.splitlines()
    addresses = [(int(line.split()[0], 16), line.split()[2]) for line in symbols
                 if re.match(r"^[0-9a-f]{8} [a-zA-Z] ", line)]
    full = pefile.PE(str(unstripped))
    for name in (".text", ".rdata"):
        mine = [s for s in dll.sections if s.Name.rstrip(b"\0") == name.encode()]
        theirs = [s for s in full.sections if s.Name.rstrip(b"\0") == name.encode()]
        check(len(mine) == 1 and len(theirs) == 1 and mine[0].get_data() == theirs[0].get_data()
              and mine[0].VirtualAddress == theirs[0].VirtualAddress,
              f"{name} is the same before and after stripping")
    table = [address for address, name in addresses if name == TABLE_SYMBOL]
    check(len(table) == 1, f"the object's table is found ({TABLE_SYMBOL})")
    if table:
        start = table[0]
        following = min(address for address, _ in addresses if address > start)
        check(following - start == 8 + 4 * SLOTS,
              f"the table holds {SLOTS} slots ({(following - start - 8) // 4} found)")
        base = dll.OPTIONAL_HEADER.ImageBase
        text = next(s for s in dll.sections if s.Name.rstrip(b"\0") == b".text")
        slots = [dll.get_dword_at_rva(start - base + 8 + 4 * i) for i in range(SLOTS)]
        check(all(text.contains_rva(slot - base) for slot in slots),
              "every slot holds an address of code")
    for name, pops in CALLEE_POPS.items():
        code = subprocess.run(["i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn",
                               f"--disassemble={name}", str(unstripped)],
                              check=True, capture_output=True, text=True).stdout
        returns = re.findall(r"\sret\s*(\$0x[0-9a-f]+)?", code)
        check(returns and all(r == f"${pops:#x}" for r in returns),
              f"{name} removes its arguments itself (ret ${pops:#x}; got {returns})")

    # The entry point: the run-time's start-up, which calls the library's DllMain (standard
    # calling convention, three arguments), which traces.
    entry = [name for address, name in addresses
             if address == dll.OPTIONAL_HEADER.ImageBase + dll.OPTIONAL_HEADER.AddressOfEntryPoint]
    check("_DllMainCRTStartup@12" in entry, f"the entry point is the run-time's start-up ({entry})")
    code = subprocess.run(["i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn",
                           "--disassemble=_DllMain@12", str(unstripped)],
                          check=True, capture_output=True, text=True).stdout
    check(TRACE_SYMBOL in code and re.search(r"\sret\s+\$0xc", code),
          "DllMain is the library's: it traces and removes its three arguments")

    failed = results.count(False)
    print(f"check_dll: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))
