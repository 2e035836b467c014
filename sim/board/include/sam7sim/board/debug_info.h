// What an image's DWARF debugging information says, read with elfutils'
// libdw: the layout of its records (structure members by name, with offset
// and size) and its line table (which source line each address belongs to).
//
// Tools use it to understand the firmware without help from it: the kernel
// view reads the task records through it, coverage and profiles name source
// lines with it. An image without debugging information (or with DWARF that
// libdw cannot read) gives an empty DebugInfo and a reason, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sam7sim {

class DebugInfo {
 public:
  struct Member {
    std::string name;
    uint32_t offset = 0;  // bytes from the start of the record
    uint32_t size = 0;    // bytes
  };
  struct Record {
    std::string name;  // the structure's tag, or the typedef that names it
    uint32_t size = 0;
    std::vector<Member> members;
    const Member* member(std::string_view member_name) const;
  };
  // One row of the line table: code from `addr` up to the next row's address
  // belongs to `line` of files()[file]. Rows are sorted by address.
  struct Line {
    uint32_t addr = 0;
    uint32_t line = 0;
    uint32_t file = 0;
    bool is_stmt = false;
    bool end_sequence = false;  // the first address after a sequence (no code)
  };

  // Reads the DWARF of an ELF file's bytes. Never throws for bad DWARF: the
  // result is then empty and reason() says why.
  static DebugInfo parse(std::span<const uint8_t> file);
  static DebugInfo read(const std::string& path);

  bool empty() const { return records_.empty() && lines_.empty(); }
  const std::string& reason() const { return reason_; }

  // The structure named `name` (its tag or a typedef of it); nullptr if the
  // image has none.
  const Record* record(std::string_view name) const;
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<Line>& lines() const { return lines_; }
  // The row that holds addr, or nullptr.
  const Line* line_at(uint32_t addr) const;

 private:
  std::vector<Record> records_;
  std::vector<std::string> files_;
  std::vector<Line> lines_;
  std::string reason_;
};

}  // namespace sam7sim
