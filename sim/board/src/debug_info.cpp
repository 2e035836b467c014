/*
 * Turns the DWARF data inside an ELF image into lookup tables: structure records with member
 * offsets, source file names, and rows that map addresses to lines. read() loads a file and hands
 * its bytes to parse(), which walks the compilation units once, fills the tables and sorts the
 * rows. line_at() depends on that sort, while record() and member() scan for an exact name.
 * Failures do not throw: the result comes back without data and with reason_ set.
 */
#include <sam7sim/board/debug_info.h>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <libelf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace sam7sim {
namespace {

// A structure's members with their offsets. Members whose location is not a
// plain constant (bit fields, DWARF expressions) are left out.
DebugInfo::Record read_structure(Dwarf_Die* die, std::string name) {
  DebugInfo::Record rec;
  rec.name = std::move(name);
  Dwarf_Word size = 0;
  Dwarf_Attribute attr;
  if (dwarf_attr(die, DW_AT_byte_size, &attr) != nullptr && dwarf_formudata(&attr, &size) == 0) {
    rec.size = static_cast<uint32_t>(size);
  }
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return rec;
  do {
    // In a do-while loop, continue jumps to the condition, so a skipped entry still moves on to
    // its sibling.
    if (dwarf_tag(&child) != DW_TAG_member) continue;
    const char* member_name = dwarf_diename(&child);
    Dwarf_Word offset = 0;
    if (member_name == nullptr || dwarf_attr(&child, DW_AT_data_member_location, &attr) == nullptr ||
        dwarf_formudata(&attr, &offset) != 0) {
      continue;
    }
    DebugInfo::Member m{member_name, static_cast<uint32_t>(offset), 0};
    Dwarf_Die type;
    if (dwarf_attr(&child, DW_AT_type, &attr) != nullptr && dwarf_formref_die(&attr, &type) != nullptr) {
      // offset is reused as scratch space; m already holds the member's offset. If the size cannot
      // be determined, m.size stays 0, which KernelView::detect() treats as unusable.
      const int s = dwarf_aggregate_size(&type, &offset);
      if (s == 0) m.size = static_cast<uint32_t>(offset);
    }
    rec.members.push_back(std::move(m));
  } while (dwarf_siblingof(&child, &child) == 0);
  return rec;
}

// The structure a typedef names, through qualifiers and further typedefs.
bool typedef_target(Dwarf_Die* die, Dwarf_Die* out) {
  Dwarf_Die cur = *die;
  // Each round follows one DW_AT_type link, so a typedef of a const structure takes two. The limit
  // of 8 also ends a chain that loops in damaged data.
  for (int depth = 0; depth < 8; ++depth) {
    Dwarf_Attribute attr;
    if (dwarf_attr(&cur, DW_AT_type, &attr) == nullptr || dwarf_formref_die(&attr, out) == nullptr) return false;
    const int tag = dwarf_tag(out);
    if (tag == DW_TAG_structure_type) return true;
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type) return false;
    cur = *out;
  }
  return false;
}

}  // namespace

const DebugInfo::Member* DebugInfo::Record::member(std::string_view member_name) const {
  for (const Member& m : members)
    if (m.name == member_name) return &m;
  return nullptr;
}

const DebugInfo::Record* DebugInfo::record(std::string_view name) const {
  for (const Record& r : records_)
    if (r.name == name) return &r;
  return nullptr;
}

const DebugInfo::Line* DebugInfo::line_at(uint32_t addr) const {
  // upper_bound finds the first row above addr, and the step back gives the row that covers it:
  // with rows at 0x100 and 0x104, address 0x102 yields the one at 0x100. An end-of-sequence row
  // marks the first address after a run of code, so landing on it means no line is known.
  auto it = std::upper_bound(lines_.begin(), lines_.end(), addr,
                             [](uint32_t a, const Line& l) { return a < l.addr; });
  if (it == lines_.begin()) return nullptr;
  --it;
  return it->end_sequence ? nullptr : &*it;
}

DebugInfo DebugInfo::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DebugInfo d;
    d.reason_ = "cannot read " + path;
    return d;
  }
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  return parse(bytes);
}

DebugInfo DebugInfo::parse(std::span<const uint8_t> file) {
  DebugInfo d;
  elf_version(EV_CURRENT);
  // libelf reads the buffer in place and never writes it.
  Elf* elf = elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size());
  if (elf == nullptr) {
    d.reason_ = "not an ELF file";
    return d;
  }
  Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
  if (dw == nullptr) {
    d.reason_ = "the image has no debugging information (build it with -g)";
    elf_end(elf);
    return d;
  }
  std::map<std::string, uint32_t> file_index;
  Dwarf_Off off = 0, next = 0;
  size_t header_size = 0;
  while (dwarf_nextcu(dw, off, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, off + header_size, &cu) == nullptr) break;
    // Advance before the work below, because the continue after a failed dwarf_getsrclines() would
    // otherwise read the same unit forever.
    off = next;
    // Records: the top-level structures and typedefs of this unit.
    Dwarf_Die child;
    if (dwarf_child(&cu, &child) == 0) {
      do {
        const int tag = dwarf_tag(&child);
        const char* name = dwarf_diename(&child);
        // The first definition of a name wins, so a header included by many units gives one
        // record.
        if (name == nullptr || d.record(name) != nullptr) continue;
        // Forward declarations are not recorded, which leaves the name free for a full definition
        // in a later unit.
        if (tag == DW_TAG_structure_type && !dwarf_hasattr(&child, DW_AT_declaration)) {
          d.records_.push_back(read_structure(&child, name));
        } else if (tag == DW_TAG_typedef) {
          Dwarf_Die target;
          if (typedef_target(&child, &target) && !dwarf_hasattr(&target, DW_AT_declaration)) {
            d.records_.push_back(read_structure(&target, name));
          }
        }
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    // Lines.
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&cu, &lines, &count) != 0) continue;
    for (size_t i = 0; i < count; ++i) {
      Dwarf_Line* l = dwarf_onesrcline(lines, i);
      Dwarf_Addr addr = 0;
      int lineno = 0;
      bool stmt = false, end = false;
      if (l == nullptr || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &lineno) != 0) continue;
      dwarf_linebeginstatement(l, &stmt);
      dwarf_lineendsequence(l, &end);
      const char* src = dwarf_linesrc(l, nullptr, nullptr);
      if (src == nullptr) continue;
      // emplace leaves an existing entry alone, so each path gets one index, equal to its position
      // in files_.
      auto [it, added] = file_index.emplace(src, static_cast<uint32_t>(d.files_.size()));
      if (added) d.files_.emplace_back(src);
      d.lines_.push_back({static_cast<uint32_t>(addr), static_cast<uint32_t>(lineno), it->second, stmt, end});
    }
  }
  // dw was opened on top of elf, so it has to be closed first.
  dwarf_end(dw);
  elf_end(elf);
  // Sorted by address; at one address an end of sequence comes first, so
  // that the row that starts code there wins.
  std::stable_sort(d.lines_.begin(), d.lines_.end(), [](const Line& a, const Line& b) {
    // Rows equal in both keys keep their table order, so line_at() picks the last of them.
    return a.addr != b.addr ? a.addr < b.addr : a.end_sequence > b.end_sequence;
  });
  if (d.empty()) d.reason_ = "the image's debugging information holds no records and no lines";
  return d;
}

}  // namespace sam7sim
