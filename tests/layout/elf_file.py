"""The parts of an ELF executable or shared object that the build checks read."""
import struct

DT_NULL, DT_NEEDED, DT_RPATH, DT_RUNPATH = 0, 1, 15, 29
SHT_DYNAMIC, SHT_NOBITS = 6, 8
SHF_ALLOC = 0x2
ET_EXEC, ET_DYN = 2, 3


class ElfFile:
    """An executable or shared object: its bytes and its section table, each section as
    (name offset, type, flags, address, offset, size, link, ...) of the file's word size."""

    def __init__(self, data, sections, dyn_fmt):
        self.data = data
        self.sections = sections
        self._dyn_fmt = dyn_fmt

    def loaded_sections(self):
        """The bytes of each section that is mapped into memory with content from the file."""
        for sh in self.sections:
            if sh[2] & SHF_ALLOC and sh[1] != SHT_NOBITS:
                yield self.data[sh[4]:sh[4] + sh[5]]

    def dynamic_strings(self):
        """(tag, text) of each dynamic entry whose value names a string: NEEDED, RPATH, RUNPATH."""
        found = []
        for sh in self.sections:
            sh_type, sh_offset, sh_size, sh_link = sh[1], sh[4], sh[5], sh[6]
            if sh_type != SHT_DYNAMIC:
                continue
            strtab = self.sections[sh_link]
            str_off, str_size = strtab[4], strtab[5]
            step = struct.calcsize(self._dyn_fmt)
            for at in range(sh_offset, sh_offset + sh_size, step):
                tag, val = struct.unpack_from(self._dyn_fmt, self.data, at)
                if tag == DT_NULL:
                    break
                if tag in (DT_NEEDED, DT_RPATH, DT_RUNPATH):
                    start = str_off + val
                    stop = self.data.index(b"\0", start, str_off + str_size)
                    found.append((tag, self.data[start:stop].decode("utf-8", "replace")))
        return found


def read_elf(path):
    """The ElfFile at path, or None for a file that is no ELF executable or shared object.
    Raises ValueError, IndexError or struct.error for an ELF file cut short."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return None
    is64 = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    if is64:
        e_type, = struct.unpack_from(end + "H", data, 16)
        e_shoff, = struct.unpack_from(end + "Q", data, 40)
        e_shentsize, e_shnum = struct.unpack_from(end + "HH", data, 58)
        sh_fmt, dyn_fmt = end + "IIQQQQIIQQ", end + "qQ"
    else:
        e_type, = struct.unpack_from(end + "H", data, 16)
        e_shoff, = struct.unpack_from(end + "I", data, 32)
        e_shentsize, e_shnum = struct.unpack_from(end + "HH", data, 46)
        sh_fmt, dyn_fmt = end + "IIIIIIIIII", end + "iI"
    if e_type not in (ET_EXEC, ET_DYN):
        return None
    sections = []
    for i in range(e_shnum):
        at = e_shoff + i * e_shentsize
        if at + struct.calcsize(sh_fmt) > len(data):
            raise ValueError("section table cut short")
        sections.append(struct.unpack_from(sh_fmt, data, at))
    return ElfFile(data, sections, dyn_fmt)
