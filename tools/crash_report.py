#!/usr/bin/env python3
"""Reads a Kestrela crash dump (a Windows minidump) with the release's symbols.

    crash_report.py DUMP [--symbols DIR] [--addr2line PROGRAM]

Prints the exception (code and name) and where it happened (module, function, file:line), the
crashing thread's frames, the modules with their versions, and whether each module's symbols match
it: the build id in the dump's CodeView record against the one in the symbol file. Frames past the
first are found by scanning the thread's stack for addresses inside the code of modules that have
symbols, so some may be stale return addresses: they are marked "(scanned)". Frames in modules
without symbols (the system's) are left out.

Symbols are the files ./dev package keeps in build/dist/symbols/ (<module file name>.debug).
Standard library only, plus addr2line from binutils-mingw-w64.
"""

import argparse
import os
import struct
import subprocess
import sys

THREAD_LIST, MODULE_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO, MEMORY64_LIST = 3, 4, 5, 6, 7, 9
# Kestrela's own stream, each module's CodeView record (diagnostics/crash_capture.cpp): Wine's dumps leave
# the module records' out.
BUILD_ID_STREAM = 0x4B420001

# Kept in step with diagnostics/crash_capture.h.
EXCEPTION_NAMES = {
    0xC0000005: "access violation",
    0xC00000FD: "stack overflow",
    0xC000001D: "illegal instruction",
    0xC0000094: "integer division by zero",
    0xC0000409: "fast fail (stack buffer overrun)",
    0x40000015: "abort",
    0xC0000417: "invalid C runtime parameter",
    0xE04B0001: "std::terminate",
    0xE04B0002: "pure virtual call",
    0xC0000374: "heap corruption",
    0x80000003: "breakpoint",
}

# Offsets in the x64 CONTEXT record.
CONTEXT_RSP, CONTEXT_RIP = 0x98, 0xF8
MAX_SCANNED_FRAMES = 40
SOURCE_ROOT = "/kestrela/"
SCANNED_STACK_BYTES = 256 * 1024


class DumpError(Exception):
    pass


class Dump:
    def __init__(self, data):
        self.data = data
        if len(data) < 32 or data[:4] != b"MDMP":
            raise DumpError("not a minidump (no MDMP signature)")
        _, _, count, directory = struct.unpack_from("<4sIII", data, 0)
        self.streams = {}
        for i in range(count):
            kind, size, rva = self.unpack("<III", directory + 12 * i)
            self.streams.setdefault(kind, (rva, size))
        self.memory = self.read_memory_ranges()

    def unpack(self, fmt, offset):
        if offset < 0 or offset + struct.calcsize(fmt) > len(self.data):
            raise DumpError("the dump is cut short (a record at offset %d lies past its end)" % offset)
        return struct.unpack_from(fmt, self.data, offset)

    def bytes_at(self, rva, size):
        if rva + size > len(self.data):
            raise DumpError("the dump is cut short")
        return self.data[rva:rva + size]

    def string(self, rva):
        (length,) = self.unpack("<I", rva)
        return self.bytes_at(rva + 4, length).decode("utf-16-le", "replace")

    def read_memory_ranges(self):
        ranges = []
        if MEMORY_LIST in self.streams:
            rva, _ = self.streams[MEMORY_LIST]
            (count,) = self.unpack("<I", rva)
            for i in range(count):
                start, size, data_rva = self.unpack("<QII", rva + 4 + 16 * i)
                ranges.append((start, size, data_rva))
        if MEMORY64_LIST in self.streams:
            rva, _ = self.streams[MEMORY64_LIST]
            count, data_rva = self.unpack("<QQ", rva)
            for i in range(count):
                start, size = self.unpack("<QQ", rva + 16 + 16 * i)
                ranges.append((start, size, data_rva))
                data_rva += size
        # The stacks are in the memory list too, but a dump may also list them only with their threads.
        for stack_start, (stack_rva, stack_size), _ in self.threads().values():
            ranges.append((stack_start, stack_size, stack_rva))
        return ranges

    def read(self, address, size):
        """The dump's bytes at a process address, or None when the dump does not hold them."""
        for start, length, rva in self.memory:
            if start <= address and address + size <= start + length:
                return self.bytes_at(rva + address - start, size)
        return None

    def threads(self):
        """Thread id -> (stack start, stack bytes' (rva, size), context (rva, size))."""
        result = {}
        if THREAD_LIST not in self.streams:
            return result
        rva, _ = self.streams[THREAD_LIST]
        (count,) = self.unpack("<I", rva)
        for i in range(count):
            fields = self.unpack("<IIIIQQIIII", rva + 4 + 48 * i)
            thread_id, stack_start, stack_size, stack_rva, context_size, context_rva = (
                fields[0], fields[5], fields[6], fields[7], fields[8], fields[9])
            result[thread_id] = (stack_start, (stack_rva, stack_size), (context_rva, context_size))
        return result

    def modules(self):
        modules = []
        if MODULE_LIST not in self.streams:
            return modules
        rva, _ = self.streams[MODULE_LIST]
        (count,) = self.unpack("<I", rva)
        own_build_ids = {}
        if BUILD_ID_STREAM in self.streams:
            at, size = self.streams[BUILD_ID_STREAM]
            end = at + size
            while at + 12 <= end:
                base, length = self.unpack("<QI", at)
                own_build_ids[base] = codeview_build_id(self.bytes_at(at + 12, length))
                at += 12 + length
        for i in range(count):
            at = rva + 4 + 108 * i
            base, size, checksum, timestamp, name_rva = self.unpack("<QIIII", at)
            version = self.unpack("<13I", at + 24)
            cv_size, cv_rva = self.unpack("<II", at + 76)
            modules.append({
                "base": base, "size": size, "path": self.string(name_rva),
                "version": file_version(version),
                "build_id": (codeview_build_id(self.bytes_at(cv_rva, cv_size)) if cv_size else None)
                or own_build_ids.get(base),
            })
        return modules

    def exception(self):
        if EXCEPTION not in self.streams:
            raise DumpError("the dump holds no exception")
        rva, _ = self.streams[EXCEPTION]
        thread_id, _, code, flags, _, address = self.unpack("<IIIIQQ", rva)
        context_size, context_rva = self.unpack("<II", rva + 8 + 152)
        return thread_id, code, address, self.bytes_at(context_rva, context_size)

    def system(self):
        if SYSTEM_INFO not in self.streams:
            return "unknown system"
        rva, _ = self.streams[SYSTEM_INFO]
        arch, _, _, cpus, _, major, minor, build = self.unpack("<HHHBBIII", rva)
        architecture = {9: "x64", 0: "x86", 12: "arm64"}.get(arch, "architecture %d" % arch)
        return "Windows %d.%d build %d, %s, %d processors" % (major, minor, build, architecture, cpus)


def file_version(fixed):
    signature, _, ms, ls = fixed[:4]
    if signature != 0xFEEF04BD:
        return None
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def codeview_build_id(record):
    """The GUID and age of a CodeView (RSDS) record as hex, or None."""
    if len(record) >= 24 and record[:4] == b"RSDS":
        return record[4:24].hex()
    return None


def pe_sections(data):
    """The PE file's image base and (name, start rva, size, executable) per section."""
    if data[:2] != b"MZ":
        return None, []
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        return None, []
    _, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    image_base = struct.unpack_from("<Q", data, optional + 24)[0] if magic == 0x20B else \
        struct.unpack_from("<I", data, optional + 28)[0]
    sections = []
    table = optional + optional_size
    for i in range(count):
        name, virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, table + 40 * i)
        (characteristics,) = struct.unpack_from("<I", data, table + 40 * i + 36)
        sections.append((name.rstrip(b"\0").decode("ascii", "replace"), rva, virtual_size, raw_pointer, raw_size,
                         bool(characteristics & 0x20000000)))
    return image_base, sections


def pe_build_id(data):
    """The build id in a PE file's debug directory (its CodeView entry), or None."""
    if data[:2] != b"MZ":
        return None
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    debug_rva, debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
    _, sections = pe_sections(data)

    def file_offset(rva, size):
        for _, start, virtual_size, raw_pointer, raw_size, _ in sections:
            if start <= rva and rva + size <= start + min(virtual_size, raw_size):
                return raw_pointer + rva - start
        return None

    at = file_offset(debug_rva, debug_size) if debug_rva else None
    if at is None:
        return None
    for i in range(debug_size // 28):
        kind, size, rva, pointer = struct.unpack_from("<IIII", data, at + 28 * i + 12)
        if kind == 2:  # IMAGE_DEBUG_TYPE_CODEVIEW
            where = pointer or file_offset(rva, size)
            if where:
                return codeview_build_id(data[where:where + size])
    return None


class Symbols:
    """The symbol file of one module, asked through addr2line."""

    def __init__(self, path, addr2line):
        self.path = path
        self.addr2line = addr2line
        with open(path, "rb") as f:
            data = f.read()
        self.image_base, self.sections = pe_sections(data)
        self.build_id = pe_build_id(data)
        self.cache = {}

    def is_code(self, rva):
        return any(executable and start <= rva < start + size for _, start, size, _, _, executable in self.sections)

    def lookup(self, rvas):
        """rva -> (function, "file:line") for each rva, inlined callers left out."""
        wanted = [rva for rva in rvas if rva not in self.cache]
        if wanted and self.image_base is not None:
            try:
                output = subprocess.run(
                    [self.addr2line, "-e", self.path, "-f", "-C", "-a"] + ["0x%x" % (self.image_base + r) for r in wanted],
                    capture_output=True, text=True, check=True).stdout.splitlines()
            except (OSError, subprocess.CalledProcessError) as error:
                raise DumpError("%s could not read %s: %s" % (self.addr2line, self.path, error))
            for i, rva in enumerate(wanted):
                function, location = output[3 * i + 1:3 * i + 3]
                location = location.split(" (discriminator")[0]
                # The build names the checkout /kestrela (cmake/release_binaries.cmake).
                if location.startswith(SOURCE_ROOT):
                    location = location[len(SOURCE_ROOT):]
                self.cache[rva] = (None if function == "??" else function, None if location.startswith("??") else location)
        return [self.cache.get(rva, (None, None)) for rva in rvas]


def module_of(modules, address):
    for module in modules:
        if module["base"] <= address < module["base"] + module["size"]:
            return module
    return None


def module_name(module):
    return module["path"].replace("\\", "/").rsplit("/", 1)[-1]


def describe(address, module, symbols, is_return_address):
    if module is None:
        return "0x%016x (in no module)" % address
    rva = address - module["base"]
    text = "%s+0x%x" % (module_name(module), rva)
    if symbols is not None:
        # A return address lies after its call: the call's line is the one before it.
        function, location = symbols.lookup([rva - 1 if is_return_address else rva])[0]
        if function:
            text += " %s" % function
        if location:
            text += " %s" % location
    return text


def main():
    parser = argparse.ArgumentParser(description="Reads a Kestrela crash dump with the release's symbols.")
    parser.add_argument("dump")
    parser.add_argument("--symbols", default=None, help="folder of <module>.debug files (default: build/dist/symbols)")
    parser.add_argument("--addr2line", default="x86_64-w64-mingw32-addr2line")
    args = parser.parse_args()
    symbols_dir = args.symbols or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "dist", "symbols")

    try:
        with open(args.dump, "rb") as f:
            dump = Dump(f.read())
        thread_id, code, address, context = dump.exception()
    except (OSError, DumpError, struct.error) as error:
        print("crash-report: %s: %s" % (args.dump, error), file=sys.stderr)
        return 1

    modules = dump.modules()
    loaded = {}
    for module in modules:
        path = os.path.join(symbols_dir, module_name(module) + ".debug")
        if os.path.isfile(path):
            try:
                loaded[module["base"]] = Symbols(path, args.addr2line)
            except (OSError, struct.error):
                pass

    def symbols_of(module):
        return loaded.get(module["base"]) if module else None

    try:
        print("Dump: %s (%s)" % (os.path.basename(args.dump), dump.system()))
        name = EXCEPTION_NAMES.get(code, "exception")
        module = module_of(modules, address)
        print("Exception: 0x%08X (%s) on thread %d" % (code, name, thread_id))
        print("Where: %s" % describe(address, module, symbols_of(module), False))

        print("\nThe crashing thread's frames:")
        rip = struct.unpack_from("<Q", context, CONTEXT_RIP)[0] if len(context) >= CONTEXT_RIP + 8 else address
        rsp = struct.unpack_from("<Q", context, CONTEXT_RSP)[0] if len(context) >= CONTEXT_RSP + 8 else 0
        module = module_of(modules, rip)
        print("  #0  %s (context)" % describe(rip, module, symbols_of(module), False))
        frames = 1
        stack = dump.threads().get(thread_id)
        if stack:
            stack_start, (stack_rva, stack_size), _ = stack
            begin = max(rsp, stack_start) if rsp else stack_start
            end = min(stack_start + stack_size, begin + SCANNED_STACK_BYTES)
            begin += (-begin) % 8
            for slot in range(begin, end - 7, 8):
                (value,) = struct.unpack_from("<Q", dump.data, stack_rva + slot - stack_start)
                # Only what symbols confirm: an address in a module's code that names a function. A
                # module without symbols (the system's) cannot tell a return address from data.
                module = module_of(modules, value)
                symbols = symbols_of(module)
                if symbols is None or not symbols.is_code(value - module["base"]):
                    continue
                if symbols.lookup([value - module["base"] - 1])[0][0] is None:
                    continue
                print("  #%-2d %s (scanned)" % (frames, describe(value, module, symbols, True)))
                frames += 1
                if frames > MAX_SCANNED_FRAMES:
                    print("  ... (more left out)")
                    break

        print("\nModules:")
        for module in sorted(modules, key=lambda m: m["base"]):
            symbols = symbols_of(module)
            if symbols is None:
                match = "no symbols"
            elif module["build_id"] is None or symbols.build_id is None:
                match = "symbols found, no build id to match"
            elif module["build_id"] == symbols.build_id:
                match = "symbols match (build id %s)" % module["build_id"]
            else:
                match = "symbols DO NOT MATCH (build id %s, symbols' %s)" % (module["build_id"], symbols.build_id)
            print("  0x%016x %-40s %-12s %s" % (module["base"], module_name(module), module["version"] or "-", match))
    except DumpError as error:
        print("crash-report: %s: %s" % (args.dump, error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
