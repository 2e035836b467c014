#include <sam7sim/board/coverage.h>

#include <algorithm>
#include <cinttypes>
#include <map>

namespace sam7sim {

// The core counts the instructions it executes into counts_ (per slot, as
// code_slot numbers them).
// With branches, the core also counts the outcomes of the conditional
// instructions into conditions_ (0: not run as one, else 1 + the failures).
Coverage::Coverage(Observers& observers, bool branches)
    : sim_(observers.sim()), counts_(kCodeSlots, 0), conditions_(branches ? kCodeSlots : 0, 0) {
  sim_.machine().cpu().set_execution_counts(counts_.data(), branches ? conditions_.data() : nullptr);
}

Coverage::~Coverage() { sim_.machine().cpu().set_execution_counts(nullptr); }

void Coverage::sync() const { sim_.machine().cpu().sync_execution_counts(); }

uint64_t Coverage::count(uint32_t addr) const {
  sync();
  return counted(addr);
}

std::optional<Coverage::Outcomes> Coverage::outcomes(uint32_t addr) const {
  sync();
  return outcome_of(addr);
}

uint64_t Coverage::counted(uint32_t addr) const {
  const uint32_t w = addr >> 20;
  if (w != 1 && w != 2) return 0;
  return counts_[code_slot(addr, false)];
}

std::optional<Coverage::Outcomes> Coverage::outcome_of(uint32_t addr) const {
  const uint32_t w = addr >> 20;
  if (conditions_.empty() || (w != 1 && w != 2)) return std::nullopt;
  const uint32_t slot = code_slot(addr, false);
  const uint32_t c = conditions_[slot];
  if (c == 0) return std::nullopt;
  const uint64_t failed = c - 1u;
  const uint64_t ran = counts_[slot];
  return Outcomes{ran > failed ? ran - failed : 0, failed};
}

bool Coverage::write_lcov(std::FILE* out, const std::string& test_name) const {
  sync();
  const DebugInfo& debug = sim_.debug_info();
  const std::vector<DebugInfo::Line>& rows = debug.lines();
  struct FileData {
    std::map<uint32_t, uint64_t> lines;  // line -> count
    std::map<std::pair<uint32_t, std::string>, uint64_t> functions;  // (line, name) -> count
    // line -> every halfword of its code, with the outcomes of the
    // conditional instructions that ran: a branch block is numbered by its
    // place among the line's halfwords, the same in every run of the image
    // (so that `lcov -a` merges runs).
    std::map<uint32_t, std::map<uint32_t, std::optional<Outcomes>>> branches;
  };
  std::map<std::string, FileData> files;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const DebugInfo::Line& r = rows[i];
    if (r.end_sequence || r.line == 0) continue;
    const uint32_t end = rows[i + 1].addr;
    if (end <= r.addr || (r.addr >> 20) != ((end - 1) >> 20)) continue;
    uint64_t most = 0;
    for (uint32_t a = r.addr & ~1u; a < end; a += 2) most = std::max(most, counted(a));
    FileData& file = files[debug.files()[r.file]];
    uint64_t& line = file.lines[r.line];
    line = std::max(line, most);
    if (!conditions_.empty()) {
      auto& halfwords = file.branches[r.line];
      for (uint32_t a = r.addr & ~1u; a < end; a += 2) halfwords[a] = outcome_of(a);
    }
  }
  for (const Symbol& s : sim_.image().symbols) {
    if (!s.function || s.absolute) continue;
    const DebugInfo::Line* l = debug.line_at(s.addr);
    if (l == nullptr || l->end_sequence || l->line == 0) continue;
    uint64_t& f = files[debug.files()[l->file]].functions[{l->line, s.name}];
    f = std::max(f, counted(s.addr));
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
    if (!conditions_.empty()) {
      unsigned found = 0;
      hit = 0;
      for (const auto& [line, halfwords] : data.branches) {
        unsigned block = 0;
        for (const auto& [addr, o] : halfwords) {
          if (o) {
            // Branch 0: the condition passed; 1: it failed.
            std::fprintf(out, "BRDA:%u,%u,0,%" PRIu64 "\nBRDA:%u,%u,1,%" PRIu64 "\n", line, block, o->passed, line,
                         block, o->failed);
            found += 2;
            hit += (o->passed != 0) + (o->failed != 0);
          }
          ++block;
        }
      }
      std::fprintf(out, "BRF:%u\nBRH:%u\n", found, hit);
    }
    hit = 0;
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
