// The block engine's translating tier (translate.cpp): chains that run
// often are translated to x86-64 host code, which the record's link runs
// instead of the links of the records it covers.
//
// A translation starting at a record is a ChainFn with exactly the contract
// of the record's link: it runs the records from there as their links would
// (the same cycles returned, the same exit record, the same branch target)
// and hands on to the link of the first record it does not cover itself,
// so it may stand in for the link wherever the chain reaches the record.
// While it does, the record keeps its own link in Op::linked; whatever
// drops the record's chain (a write of the memory its records were made
// from, Cpu::code_written) puts the link back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "exec.h"

namespace sam7sim {

// The code of a Cpu's translations, and the records they stand in for.
class Translator {
 public:
  // Whether this host runs translations.
  static constexpr bool kAvailable =
#if defined(__x86_64__)
      true;
#else
      false;
#endif
  // The most records one translation covers (then it hands on).
  static constexpr unsigned kMaxRecords = 64;
  // The code cache: translations are added until it is full, then all are
  // dropped at once and the cache starts empty.
  // Its size, and how often the loop enters a chain before it is
  // translated (code run a few times only costs no translation), are the
  // Cpu's (Cpu::set_translation).
  explicit Translator(size_t cache_size);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The chain at op (decoded, linked; end: one past the memory's last
  // record) was entered once more from the loop: translates it once it is
  // hot. thumb: the state of its records.
  void entered(Cpu& c, Op* op, const Op* end, bool thumb) {
    if (op->linked == nullptr && ++op->heat >= c.translate_heat_) {
      op->heat = 0;  // not translated (or dropped since): counted again
      translate(c, op, end, thumb);
    }
  }
  // Every translation dropped, its records' links back (the cache is
  // empty after).
  void flush();
  // How many translations were made, how often the cache was flushed.
  uint64_t made() const { return made_; }
  uint64_t flushes() const { return flushes_; }

  // A kMemory record run as its link runs it, without going on; pc its
  // address. Returns the cycles beyond the fetch, or kStops if the bus's
  // fast path does not serve it (the chain stops before it). In blocks.cpp,
  // beside the links.
  static constexpr uint32_t kStops = ~0u;
  // A store a translation made at cell of the SRAM, in a page that holds
  // code: reported as the bus's fast path reports it.
  static void code_stored(Cpu& c, uint32_t cell, uint32_t size);
  template <bool Thumb>
  static uint32_t memory_step(Cpu& c, const Op* op, uint32_t pc);

 private:
  void translate(Cpu& c, Op* op, const Op* end, bool thumb);
  // One translation at op; returns the record it hands on to at its end.
  Op* translate_one(Cpu& c, Op* op, const Op* end, bool thumb);
  // The most translations made at one entry (see translate).
  static constexpr unsigned kMaxFollowing = 8;

  uint8_t* code_ = nullptr;  // mapped read-write while written, else read-execute
  size_t size_ = 0, used_ = 0;
  uint64_t made_ = 0, flushes_ = 0;
  std::vector<Op*> translated_;  // the records whose links a translation stands in for
};

}  // namespace sam7sim
