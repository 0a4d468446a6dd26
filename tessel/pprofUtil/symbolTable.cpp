/*
 * Turns a run-time address into a demangled function name. SymbolName asks the dynamic linker's
 * list of loaded objects which one covers the address, reads that object's ELF symbol tables on
 * first use, and searches them by binary search; if that gives no name, it falls back to dladdr.
 * Objects are cached for later lookups, and the cache and the symbols in it are touched under
 * g_mutex.
 */
#include "tessel/pprofUtil/symbolTable.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/core/demangle.hpp>

// Only function symbols are read and kept: libbacktrace's lookup would load and keep the
// whole debug information, about three times the memory, for names alone.

namespace pprofUtil {

namespace {

struct Symbol {
    uintptr_t start;  // run-time address
    uintptr_t size;
    std::string name;
};

struct Segment {
    uintptr_t start;
    uintptr_t end;
};

// One loaded object: where it sits in memory and its function symbols, sorted by start.
struct LoadedObject {
    std::string path;
    // What the loader added to the file's addresses: with bias 0x555555554000, a symbol valued
    // 0x1139 runs at 0x555555555139.
    uintptr_t bias = 0;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;
    // Set after the first read even if it found no symbols, so an unreadable file isn't tried
    // again on each lookup.
    bool loaded = false;
};

// A read-only mapping of a whole file.
class MappedFile {
public:
    // On any failure the object stays empty and Bytes() has size 0, which At then rejects. The
    // mapping outlives the descriptor, so the file can be closed at once.
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                data_ = static_cast<const char*>(data);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view Bytes() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
};

template <typename T>
const T* At(std::string_view file, uint64_t offset, uint64_t count = 1) {
    // Subtracting and dividing, instead of adding and multiplying, keeps huge values from a
    // damaged file from wrapping past the check. For a 100-byte file, offset 90 and an 8-byte T,
    // (100 - 90) / 8 = 1, so a count of 2 gives null.
    if (offset > file.size() || count > (file.size() - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(file.data() + offset);
}

// Reads the function symbols of .symtab and .dynsym (64-bit ELF of this machine).
void ReadSymbols(LoadedObject& object) {
    const MappedFile mapped(object.path);
    const std::string_view file = mapped.Bytes();
    const auto* header = At<Elf64_Ehdr>(file, 0);
    if (!header || std::string_view(reinterpret_cast<const char*>(header->e_ident), SELFMAG) != ELFMAG ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr))
        return;
    const auto* sections = At<Elf64_Shdr>(file, header->e_shoff, header->e_shnum);
    if (!sections) return;
    for (size_t s = 0; s < header->e_shnum; ++s) {
        const Elf64_Shdr& table = sections[s];
        // sh_link of a symbol table is the index of the section holding its names; it is checked
        // here because it indexes sections below.
        if ((table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) || table.sh_link >= header->e_shnum) continue;
        const Elf64_Shdr& strings = sections[table.sh_link];
        const auto* symbols = At<Elf64_Sym>(file, table.sh_offset, table.sh_size / sizeof(Elf64_Sym));
        const auto* names = At<char>(file, strings.sh_offset, strings.sh_size);
        if (!symbols || !names) continue;
        const std::string_view nameBytes(names, strings.sh_size);
        for (size_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
            const Elf64_Sym& sym = symbols[i];
            const int type = ELF64_ST_TYPE(sym.st_info);
            // Undefined symbols are imports whose code lives in another object, so they have no
            // address here.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
                sym.st_name >= nameBytes.size())
                continue;
            const std::string_view rest = nameBytes.substr(sym.st_name);
            const std::string_view name = rest.substr(0, rest.find('\0'));
            if (name.empty()) continue;
            // The name is copied because the mapping it points into goes away when this function
            // returns.
            object.symbols.push_back(Symbol{object.bias + sym.st_value, sym.st_size, std::string(name)});
        }
    }
    // The same function often appears in both tables; keep one entry per start, the sized one.
    std::sort(object.symbols.begin(), object.symbols.end(), [](const Symbol& a, const Symbol& b) {
        // Among equal starts the larger size comes first, since std::unique keeps the first of
        // each run: sizes 0 and 32 at one start leave the 32.
        return a.start != b.start ? a.start < b.start : a.size > b.size;
    });
    object.symbols.erase(std::unique(object.symbols.begin(), object.symbols.end(),
                                     [](const Symbol& a, const Symbol& b) { return a.start == b.start; }),
                         object.symbols.end());
}

const Symbol* FindIn(const LoadedObject& object, uintptr_t address) {
    // Finds the first symbol that starts after the address; the one before it is the last that
    // starts at or below it. This relies on the sort in ReadSymbols.
    auto it = std::upper_bound(object.symbols.begin(), object.symbols.end(), address,
                               [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == object.symbols.begin()) return nullptr;
    --it;
    // A symbol at 0x1000 of size 0x20 covers 0x101f but not 0x1020. One without a size matches its
    // exact start alone, as its end is unknown.
    const bool inside = it->size == 0 ? address == it->start : address - it->start < it->size;
    return inside ? &*it : nullptr;
}

std::mutex g_mutex;
// Loaded objects by path and bias, read once each; guarded by g_mutex.
std::map<std::pair<std::string, uintptr_t>, std::unique_ptr<LoadedObject>> g_objects;

struct SearchState {
    uintptr_t address;
    LoadedObject* found = nullptr;
};

// Callback of dl_iterate_phdr: returning 0 goes on to the next object, 1 stops the walk. It
// changes g_objects, so the caller must hold g_mutex.
int FindObject(dl_phdr_info* info, size_t, void* data) {
    auto& state = *static_cast<SearchState*>(data);
    std::vector<Segment> segments;
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const Segment seg{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
        holds = holds || (state.address >= seg.start && state.address < seg.end);
        segments.push_back(seg);
    }
    if (!holds) return 0;
    // The main program has no name here.
    std::string path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe";
    // The bias is part of the key, so a library loaded again at another address gets its own entry
    // instead of symbols with stale addresses. A new key starts with a null pointer, filled just
    // below.
    auto& slot = g_objects[{path, info->dlpi_addr}];
    if (!slot) {
        slot = std::make_unique<LoadedObject>();
        slot->path = std::move(path);
        slot->bias = info->dlpi_addr;
        slot->segments = std::move(segments);
    }
    state.found = slot.get();
    return 1;
}

// dladdr knows just the symbols exported for dynamic linking, but needs no file to read. It can
// succeed by finding the object without a symbol, hence the separate check of dli_sname.
std::optional<std::string> FromDynamicLinker(uintptr_t address) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_sname) return std::nullopt;
    return boost::core::demangle(info.dli_sname);
}

}  // namespace

std::optional<std::string> SymbolName(uintptr_t address) {
    {
        std::lock_guard lock(g_mutex);
        SearchState state{address};
        ::dl_iterate_phdr(FindObject, &state);
        if (state.found) {
            if (!state.found->loaded) {
                // Runs under the lock, so other lookups wait while an object is read for the first
                // time.
                ReadSymbols(*state.found);
                state.found->loaded = true;
            }
            // Demangling makes a new string, so the caller gets nothing that points into the
            // guarded cache.
            if (const Symbol* symbol = FindIn(*state.found, address)) return boost::core::demangle(symbol->name.c_str());
        }
    }
    return FromDynamicLinker(address);
}

}  // namespace pprofUtil
