#include <sam7sim/board/coverage.h>

#include <algorithm>
#include <cinttypes>
#include <map>

namespace sam7sim {

// The core counts the instructions it executes into counts_ (per slot, as
// code_slot numbers them).
Coverage::Coverage(Observers& observers) : sim_(observers.sim()), counts_(kCodeSlots, 0) {
  sim_.machine().cpu().set_execution_counts(counts_.data());
}

Coverage::~Coverage() { sim_.machine().cpu().set_execution_counts(nullptr); }

uint64_t Coverage::count(uint32_t addr) const {
  const uint32_t w = addr >> 20;
  if (w != 1 && w != 2) return 0;
  return counts_[code_slot(addr, false)];
}

bool Coverage::write_lcov(std::FILE* out, const std::string& test_name) const {
  const DebugInfo& debug = sim_.debug_info();
  const std::vector<DebugInfo::Line>& rows = debug.lines();
  struct FileData {
    std::map<uint32_t, uint64_t> lines;  // line -> count
    std::map<std::pair<uint32_t, std::string>, uint64_t> functions;  // (line, name) -> count
  };
  std::map<std::string, FileData> files;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const DebugInfo::Line& r = rows[i];
    if (r.end_sequence || r.line == 0) continue;
    const uint32_t end = rows[i + 1].addr;
    if (end <= r.addr || (r.addr >> 20) != ((end - 1) >> 20)) continue;
    uint64_t most = 0;
    for (uint32_t a = r.addr & ~1u; a < end; a += 2) most = std::max(most, count(a));
    uint64_t& line = files[debug.files()[r.file]].lines[r.line];
    line = std::max(line, most);
  }
  for (const Symbol& s : sim_.image().symbols) {
    if (!s.function || s.absolute) continue;
    const DebugInfo::Line* l = debug.line_at(s.addr);
    if (l == nullptr || l->end_sequence || l->line == 0) continue;
    uint64_t& f = files[debug.files()[l->file]].functions[{l->line, s.name}];
    f = std::max(f, count(s.addr));
  }
  std::fprintf(out, "TN:%s\n", test_name.c_str());
  for (const auto& [name, data] : files) {
    std::fprintf(out, "SF:%s\n", name.c_str());
    unsigned hit = 0;
    for (const auto& [key, n] : data.functions) std::fprintf(out, "FN:%u,%s\n", key.first, key.second.c_str());
    for (const auto& [key, n] : data.functions) {
      std::fprintf(out, "FNDA:%" PRIu64 ",%s\n", n, key.second.c_str());
      hit += n != 0;
    }
    std::fprintf(out, "FNF:%zu\nFNH:%u\n", data.functions.size(), hit);
    hit = 0;
    for (const auto& [line, n] : data.lines) {
      std::fprintf(out, "DA:%u,%" PRIu64 "\n", line, n);
      hit += n != 0;
    }
    std::fprintf(out, "LF:%zu\nLH:%u\nend_of_record\n", data.lines.size(), hit);
  }
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

}  // namespace sam7sim
