// Register-table framework of the peripheral models.
//
// Each peripheral declares its registers in a table (offset, datasheet name,
// access, reset value) and puts its behaviour into small named callbacks. The
// table drives every bus access: plain registers live in the block's word
// store, set/clear families act on the bits of their status register, and a
// register marked as not modelled reads its reset value and says so once.
#pragma once

#include <sam7sim/chip/text.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sam7sim {

class Machine;

// How software may access a register.
enum class Access : uint8_t {
  R,          // read-only: writes are ignored (and reported once)
  W,          // write-only: reads return 0 (and are reported once)
  RW,         // read/write
  WriteOnce,  // the first write after reset sticks, later writes are ignored
  ReadClear,  // read-only; a read clears it
};

// What a write does to the word store before the write callback runs.
enum class WriteEffect : uint8_t {
  Store,      // keep the written bits that `writable` allows
  SetBits,    // ones set the same bits of register `target` (PIO_PER → PIO_PSR)
  ClearBits,  // ones clear the same bits of register `target`
  None,       // only the callback acts (AIC_EOICR, MC_RCR)
};

// One entry of a register table. `count` > 1 declares a row of consecutive
// words (AIC_SMR0–31); the callbacks get the index in the row, 0 otherwise.
template <class P>
struct Register {
  uint16_t offset;
  const char* name;
  Access access;
  uint32_t reset = 0;
  // Bus read; without it the read returns the stored word.
  uint32_t (P::*on_read)(unsigned n) = nullptr;
  // Runs after the write effect; sees the value as written. With effect
  // None it alone decides what the write changes.
  void (P::*on_write)(unsigned n, uint32_t value) = nullptr;
  // Side-effect-free view, for registers whose read changes state.
  uint32_t (P::*on_peek)(unsigned n) = nullptr;
  WriteEffect effect = WriteEffect::Store;
  uint16_t target = 0;
  uint8_t count = 1;
  bool modelled = true;
  // Bits a Store keeps, or a SetBits/ClearBits may change.
  uint32_t writable = 0xFFFFFFFFu;
};

// What the machine sees of a peripheral block: word accesses, a
// side-effect-free view, reset, and the event it scheduled.
class Peripheral {
 public:
  Peripheral(Machine& machine, const char* name, uint32_t base, uint32_t size)
      : machine_(machine), name_(name), base_(base), size_(size) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const char* name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  // A word access by software; `offset` is word-aligned and inside the block.
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
  // The value a read would return, without its side effects; nothing for a
  // write-only register or an offset without a register.
  virtual std::optional<uint32_t> peek(uint32_t offset) = 0;
  // Register offset by datasheet name ("PIO_ODSR", "AIC_SMR1").
  virtual std::optional<uint32_t> find(std::string_view reg_name) const = 0;
  // Datasheet name of the register at `offset`, or "" when there is none.
  virtual std::string register_name(uint32_t offset) const = 0;

  // Puts the block into its reset state.
  virtual void reset() = 0;
  // The event this block scheduled with Machine::schedule is due.
  virtual void on_event() {}
  // The master clock frequency has changed (or stopped).
  virtual void on_clock_change() {}
  // Whether this block, left alone while the processor sleeps, may still
  // raise its interrupt output. By default: while it has an event scheduled.
  // A block whose events can come without an interrupt says so exactly.
  virtual bool may_interrupt() const { return due_cycle_ != UINT64_MAX || due_ps_ != UINT64_MAX; }

 protected:
  Machine& machine_;

 private:
  friend class Machine;
  const char* name_;
  uint32_t base_;
  uint32_t size_;
  // Scheduler bookkeeping, kept by the machine.
  uint64_t due_cycle_ = UINT64_MAX;
  uint64_t due_ps_ = UINT64_MAX;  // SLCK-based deadlines: follow MCK changes
};

// Says `message` once per `key` through the machine's warning sink.
void warn_once(Machine& machine, const std::string& key, const std::string& message);

// The table-driven part of a peripheral model P. P passes its table and gets
// read/write/peek/find/reset; P::on_reset() restores P's own state.
template <class P>
class RegisterBlock : public Peripheral {
 public:
  RegisterBlock(Machine& machine, const char* name, uint32_t base, uint32_t size,
                std::span<const Register<P>> table)
      : Peripheral(machine, name, base, size),
        table_(table),
        slot_(size / 4, -1),
        store_(size / 4, 0),
        written_(size / 4, false) {
    for (size_t i = 0; i < table_.size(); ++i) {
      for (unsigned n = 0; n < table_[i].count; ++n) {
        slot_[table_[i].offset / 4 + n] = static_cast<int16_t>(i);
      }
    }
  }

  uint32_t read(uint32_t offset) final {
    const Register<P>* r = lookup(offset);
    if (r == nullptr) {
      unassigned(offset, "read");
      return 0;
    }
    const unsigned n = (offset - r->offset) / 4;
    if (!r->modelled) {
      not_modelled(*r, n, "reads its reset value");
      return r->reset;
    }
    if (r->access == Access::W) {
      warn_once(machine_, key(offset, "rd"),
                std::string(name()) + ": read of write-only register " + reg_name(*r, n) +
                    " returns 0");
      return 0;
    }
    if (r->on_read != nullptr) return (self()->*(r->on_read))(n);
    const uint32_t value = store_[offset / 4];
    if (r->access == Access::ReadClear) store_[offset / 4] = 0;
    return value;
  }

  void write(uint32_t offset, uint32_t value) final {
    const Register<P>* r = lookup(offset);
    if (r == nullptr) {
      unassigned(offset, "write");
      return;
    }
    const unsigned n = (offset - r->offset) / 4;
    if (!r->modelled) {
      not_modelled(*r, n, "ignores writes");
      return;
    }
    if (r->access == Access::R || r->access == Access::ReadClear) {
      warn_once(machine_, key(offset, "wr"),
                std::string(name()) + ": write to read-only register " + reg_name(*r, n) +
                    " ignored");
      return;
    }
    const unsigned word = offset / 4;
    switch (r->effect) {
      case WriteEffect::Store:
        if (r->access == Access::WriteOnce && written_[word]) return;
        store_[word] = (value & r->writable) | (store_[word] & ~r->writable);
        written_[word] = true;
        break;
      case WriteEffect::SetBits:
        store_[r->target / 4] |= value & r->writable;
        break;
      case WriteEffect::ClearBits:
        store_[r->target / 4] &= ~(value & r->writable);
        break;
      case WriteEffect::None:
        break;
    }
    if (r->on_write != nullptr) (self()->*(r->on_write))(n, value);
  }

  std::optional<uint32_t> peek(uint32_t offset) final {
    const Register<P>* r = lookup(offset);
    if (r == nullptr || r->access == Access::W) return std::nullopt;
    const unsigned n = (offset - r->offset) / 4;
    if (!r->modelled) return r->reset;
    if (r->on_peek != nullptr) return (self()->*(r->on_peek))(n);
    if (r->on_read != nullptr) return (self()->*(r->on_read))(n);
    return store_[offset / 4];
  }

  std::optional<uint32_t> find(std::string_view reg_name_wanted) const final {
    for (const Register<P>& r : table_) {
      for (unsigned n = 0; n < r.count; ++n) {
        if (reg_name(r, n) == reg_name_wanted) return r.offset + 4 * n;
      }
    }
    return std::nullopt;
  }

  std::string register_name(uint32_t offset) const final {
    const Register<P>* r = lookup(offset);
    return r == nullptr ? std::string() : reg_name(*r, (offset - r->offset) / 4);
  }

  void reset() final {
    for (const Register<P>& r : table_) {
      for (unsigned n = 0; n < r.count; ++n) {
        store_[r.offset / 4 + n] = r.reset;
        written_[r.offset / 4 + n] = false;
      }
    }
    self()->on_reset();
  }

 protected:
  // The word store of the register at `offset` (plain registers, status
  // registers of set/clear families).
  uint32_t& stored(uint32_t offset) { return store_[offset / 4]; }
  uint32_t stored(uint32_t offset) const { return store_[offset / 4]; }

 private:
  P* self() { return static_cast<P*>(this); }

  const Register<P>* lookup(uint32_t offset) const {
    if (offset >= size()) return nullptr;
    const int16_t i = slot_[offset / 4];
    return i < 0 ? nullptr : &table_[static_cast<size_t>(i)];
  }

  static std::string reg_name(const Register<P>& r, unsigned n) {
    return r.count > 1 ? std::string(r.name) + std::to_string(n) : std::string(r.name);
  }

  std::string key(uint32_t offset, const char* what) const {
    return std::string(name()) + ":" + std::to_string(offset) + ":" + what;
  }

  void unassigned(uint32_t offset, const char* what) {
    warn_once(machine_, key(offset, what),
              std::string(name()) + ": " + what + " at offset " + hex_offset(offset) +
                  ", where there is no register (reads 0, writes ignored)");
  }

  void not_modelled(const Register<P>& r, unsigned n, const char* what) {
    warn_once(machine_, key(r.offset + 4 * n, "nm"),
              std::string(name()) + ": " + reg_name(r, n) + " is not modelled; it " + what);
  }


  std::span<const Register<P>> table_;
  std::vector<int16_t> slot_;
  std::vector<uint32_t> store_;
  std::vector<bool> written_;
};

}  // namespace sam7sim
