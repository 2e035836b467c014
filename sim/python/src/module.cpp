// The Python module sam7sim._sam7sim: the simulated board for scripts and
// pytest. The package sam7sim re-exports it; its stubs (__init__.pyi) and
// docs/scripting.md describe the interface.
#include "script_board.h"

#include <sam7sim/board/elf.h>
#include <sam7sim/chip/pit.h>
#include <sam7sim/chip/text.h>
#include <sam7sim/cli/summary.h>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace py = pybind11;

namespace sam7sim::python {
namespace {

// One LED's record for the run summary.
struct LedSummary {
  // Counted from 1, while the pins count from 0: LED 1 is on PA0 and LED 4 on PA3.
  unsigned led;
  std::string pin;
  // The length of the simulator's list of changes; the changes themselves come from
  // Board.led_toggles.
  size_t toggles;
  bool lit;
};

// A snapshot that summary() fills in by value: a later run does not change one a script already
// holds. The fields reach Python under the same names through the class binding below.
struct Summary {
  uint64_t time_ps;
  uint64_t instructions;
  uint64_t cycles;
  double mck_hz;
  std::optional<double> tick_hz;  // the PIT's rate while it counts
  double host_seconds;
  unsigned resets;
  std::vector<LedSummary> leds;
  std::string text;  // the command line's --summary
};

// One TaskInfo of the kernel view, copied, with its label and state already turned into text. The
// Python object therefore needs neither the view nor the firmware's memory after tasks() has
// returned.
struct Task {
  unsigned prio;
  std::string name;
  std::string label;
  std::string state;
  bool current;
  unsigned delay;
  // Addresses in the firmware's memory, kept as plain numbers; a script that wants what lies there
  // passes them to read_memory.
  uint32_t tcb, stack_ptr, stack_bottom, stack_size, ctx_switches;
};

// str() and repr() of a Python object as C++ strings, used to build error messages. Both run
// Python code, so an object whose __str__ or __repr__ raises makes them throw.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }
std::string text_repr(py::handle h) { return py::repr(h).cast<std::string>(); }

// The module's exception types; they live as long as the interpreter (a
// reference kept for good: nothing may release them after it has gone).
py::handle g_fault_type, g_simulation_error_type, g_image_error_type;

// Turns a duration argument into picoseconds, the unit of the simulator's clock: '500ms' gives
// 500,000,000,000. The parameter's name comes in as what and opens the error messages, so the
// caller can tell which argument was bad.
uint64_t duration(const py::handle& value, const char* what) {
  // A bare number is refused with a TypeError because it carries no unit.
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string(what) + ": give a duration as text, e.g. '500ms' or '2s'");
  uint64_t ps;
  std::string error;
  // Text that does not parse is a ValueError instead, with the parser's own explanation after the
  // parameter's name.
  if (!parse_duration(value.cast<std::string>(), ps, error)) throw py::value_error(std::string(what) + ": " + error);
  return ps;
}

// Reads a whole number from 1 to 2**62, both ends included. Zero is refused, so a limit made from
// it always asks for at least one step.
uint64_t count(const py::handle& value, const char* what) {
  // In Python bool is a subclass of int, so True would pass the first test and count as 1; the
  // second test keeps it out.
  if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
    throw py::type_error(std::string(what) + ": give a whole number");
  const py::int_ n = py::reinterpret_borrow<py::int_>(value);
  // The comparison is made between Python integers, which have no upper limit. Casting first would
  // make a value such as 2**70 fail in the cast, without this message.
  if (n < py::int_(1) || n > py::int_(uint64_t{1} << 62))
    throw py::value_error(std::string(what) + ": " + text(n) + " is not from 1 to 2**62");
  return n.cast<uint64_t>();
}

// Reads an address from 0 to 0xFFFFFFFF. Whether memory lies there is not decided here; callers or
// the board check that.
uint32_t address(const py::handle& value, const char* what) {
  if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
    throw py::type_error(std::string(what) + ": give an address as a whole number");
  const py::int_ n = py::reinterpret_borrow<py::int_>(value);
  // Compared as Python integers before the cast, as in count(): -1 and 2**32 get this message
  // instead of a failed conversion.
  if (n < py::int_(0) || n > py::int_(0xFFFFFFFFu))
    throw py::value_error(std::string(what) + ": " + text(n) + " is not a 32-bit address");
  return n.cast<uint32_t>();
}

// Reads a pin level. Unlike count() and address() it takes True and False as well, since they name
// a level without doubt.
bool level(const py::handle& value, const char* what) {
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    const int v = value.cast<int>();
    if (v == 0 || v == 1) return v == 1;
  }
  // The integer 2, a float or a string such as '1' all end here, as a ValueError.
  throw py::value_error(std::string(what) + ": a level is 0 or 1");
}

// "NAME" of a source, or its number.
unsigned source(const py::handle& value) {
  // A number is turned into its decimal text, so that interrupt_source resolves both forms and its
  // rules apply to both: 5 and '5' take the same path.
  if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
    const py::int_ n = py::reinterpret_borrow<py::int_>(value);
    // This bound makes the cast to unsigned below fit. Numbers from 32 to 99 pass it and are left
    // to interrupt_source to judge.
    if (n < py::int_(0) || n > py::int_(99)) throw py::value_error("no interrupt source " + text(n) + ": the AIC has 0 to 31");
    return ScriptBoard::interrupt_source(std::to_string(n.cast<unsigned>()));
  }
  if (!py::isinstance<py::str>(value)) throw py::type_error("an interrupt source is a number or a name such as 'TC0'");
  return ScriptBoard::interrupt_source(value.cast<std::string>());
}

// The value of an element of n bytes: an unsigned (or signed) number for 1,
// 2, 4 and 8 bytes, the bytes themselves for other sizes.
py::object decode(const std::vector<uint8_t>& bytes, bool is_signed) {
  const size_t n = bytes.size();
  // Other sizes, such as a 12-byte struct, have no single number to stand for them. An empty
  // vector also leaves here, as b'', so the shifts below never see n = 0.
  if (n != 1 && n != 2 && n != 4 && n != 8) return py::bytes(reinterpret_cast<const char*>(bytes.data()), n);
  uint64_t v = 0;
  // The memory is little-endian, so the loop goes from the last byte down: {0x34, 0x12} gives
  // 0x12, then 0x1234. The test i-- > 0 lets an unsigned index stop after 0 without wrapping.
  for (size_t i = n; i-- > 0;) v = v << 8 | bytes[i];
  // Sign extension to 64 bits. For the one byte 0xFE the top bit (v >> 7) is 1, so the bits from 8
  // up are set and the result reads as -2. Eight bytes are left out: they fill v already, and a
  // shift by 64 is undefined.
  if (is_signed && n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);
  return is_signed ? py::int_(static_cast<int64_t>(v)) : py::int_(v);
}

// The reverse of decode(): exactly n little-endian bytes for a value, or an exception. Callers
// convert before they write, so a value that is refused changes nothing on the board.
std::vector<uint8_t> encode(const py::handle& value, size_t n, const std::string& what) {
  if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value)) {
    const std::string s = py::isinstance<py::bytes>(value) ? value.cast<std::string>()
                                                           : py::bytes(py::reinterpret_borrow<py::object>(value)).cast<std::string>();
    // The length must match exactly; a shorter value is not padded and a longer one not cut, so
    // neighbouring variables cannot be overwritten by a wrong length.
    if (s.size() != n)
      throw py::value_error(what + " has " + std::to_string(n) + " bytes; " + std::to_string(s.size()) + " given");
    return {s.begin(), s.end()};
  }
  if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
    throw py::type_error(what + ": give a whole number or bytes");
  // The same four sizes for which decode() gives a number. For a 3-byte element, say, a number is
  // refused and bytes are the way in.
  if (n != 1 && n != 2 && n != 4 && n != 8)
    throw py::value_error(what + " has " + std::to_string(n) + " bytes: give bytes of that length, not a number");
  const py::int_ v = py::reinterpret_borrow<py::int_>(value);
  // 2**(8n), the number of values n bytes can hold. It is worked out as a Python integer because
  // for n = 8 it is 2**64, one more than uint64_t can hold.
  const py::int_ span = py::int_(1).attr("__lshift__")(8 * n);
  const py::int_ half = py::int_(1).attr("__lshift__")(8 * n - 1);
  // Signed and unsigned readings are both accepted, as the element's signedness is not known here.
  // For one byte that means -128 to 255: 256 and -129 are refused.
  if (v >= span || v < -half)
    throw py::value_error(text(v) + " does not fit in the " + std::to_string(n) + " bytes of " +
                          what);
  // A negative number becomes its two's complement by adding the span: -2 in one byte is 256 - 2 =
  // 254, or 0xFE, which decode() with is_signed turns back into -2.
  const uint64_t u = (v < py::int_(0) ? py::int_(v + span) : v).cast<uint64_t>();
  std::vector<uint8_t> bytes(n);
  // Lowest byte first, the order decode() expects: 0x1234 in two bytes is stored as {0x34, 0x12}.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
  return bytes;
}

// Text for the UART: str (as UTF-8) or bytes.
std::string uart_bytes(const py::handle& value, const char* what) {
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::type_error(std::string(what) + ": give str or bytes");
}

// The firmware may send bytes that are not UTF-8. With "replace" they become U+FFFD instead of
// raising, so reading the output does not fail on them. The decoder returns a new reference, which
// is why it is stolen and not borrowed.
py::str uart_text(const std::string& bytes) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

// board.uart: a view of the board's UART.
struct UartView {
  // Not owned. The uart property of Board is bound with keep_alive, so the Python board outlives a
  // view that a script still holds.
  ScriptBoard* board;
};

// Raises an exception type of this module with a message and attributes.
[[noreturn]] void raise(py::handle type, const std::string& message, const py::dict& attributes = {}) {
  // The exception instance is made here, not left to Python, because the attributes have to be set
  // on the instance before it is raised.
  py::object e = type(message);
  for (auto item : attributes) py::setattr(e, item.first, item.second);
  PyErr_SetObject(type.ptr(), e.ptr());
  // error_already_set takes over the Python error set just before it, and pybind11 restores that
  // error when the exception reaches Python. Throwing it without an error set would be a mistake.
  throw py::error_already_set();
}

// The fields of a Stop as a dict, bound as Stop._asdict. An absent exit_status becomes None. A
// field added to Stop has to be added here and in the class binding.
py::dict stop_fields(const Stop& s) {
  py::dict d;
  d["reason"] = s.reason;
  d["ok"] = s.ok;
  d["time_ps"] = s.time_ps;
  d["instructions"] = s.instructions;
  d["exit_status"] = s.exit_status;
  d["message"] = s.message;
  return d;
}

// Runs the board and turns the simulator's C++ exceptions into this module's Python types. run,
// run_until and expect all go through it, so they report a firmware fault in the same way. Other
// exceptions are not caught here.
Stop run_goal(ScriptBoard& b, const Goal& goal) {
  try {
    return b.run(goal);
  } catch (const FirmwareFault& f) {
    py::dict a;
    a["kind"] = f.kind;
    // The same text as the exception's message, given as an attribute so that a script need not
    // take it from str().
    a["report"] = std::string(f.what());
    a["time_ps"] = f.time_ps;
    a["pc"] = f.pc;
    // raise() is declared noreturn, so neither handler needs a return value after it.
    raise(g_fault_type, f.what(), a);
  } catch (const SimulationError& e) {
    raise(g_simulation_error_type, e.what());
  }
}

// The watched stacks in one list: the tasks' first, then the processor modes'. Without a stack
// watch this is a ValueError and not an empty list, which would look as if no stack had been used.
std::vector<StackUse> stacks(ScriptBoard& b) {
  const StackWatch* w = b.sim().stack_watch();
  if (w == nullptr) throw py::value_error("the stack watch is off: make the board with Board(elf, stack_watch=True)");
  std::vector<StackUse> out = w->tasks();
  out.insert(out.end(), w->modes().begin(), w->modes().end());
  return out;
}

// The constructor behind Board(...). It checks and converts the paths in Python's terms first,
// then builds the board, which the Python object owns from then on.
std::unique_ptr<ScriptBoard> make_board(const py::object& elf, bool semihosting, const py::object& vcd,
                                        bool stack_watch, const py::object& timeline) {
  // os.fspath takes str and path objects such as pathlib.Path alike, and raises TypeError for
  // anything else, a number for example.
  const std::string path = py::str(py::module_::import("os").attr("fspath")(elf)).cast<std::string>();
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as
  // absent and gets the same FileNotFoundError.
  if (!std::filesystem::exists(path, ec)) {
    // Made with errno 2 (ENOENT), a message and the path, so that e.errno and e.filename are
    // filled in as for a failed open().
    py::object e = py::module_::import("builtins").attr("FileNotFoundError")(2, "no such ELF image", path);
    // PyErr_SetObject wants the type and the instance. The type is taken from the instance, so the
    // two always agree.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
  }
  // Stays empty when the argument is None, which is how the board is told that no such file was
  // asked for. The timeline path works the same way.
  std::optional<std::string> vcd_path;
  if (!vcd.is_none()) vcd_path = py::str(py::module_::import("os").attr("fspath")(vcd)).cast<std::string>();
  std::optional<std::string> timeline_path;
  if (!timeline.is_none())
    timeline_path = py::str(py::module_::import("os").attr("fspath")(timeline)).cast<std::string>();
  try {
    // An ElfError becomes ImageError, which is a ValueError in Python; other exceptions of the
    // constructor pass through unchanged.
    return std::make_unique<ScriptBoard>(path, semihosting, vcd_path, stack_watch, timeline_path);
  } catch (const ElfError& e) {
    raise(g_image_error_type, e.what());
  }
}

Summary summary(ScriptBoard& b) {
  Simulator& sim = b.sim();
  // The braces clear the fields, and tick_hz starts out empty, so it reads as None unless it is
  // set below.
  Summary s{};
  s.time_ps = sim.now_ps();
  s.instructions = sim.instructions();
  s.cycles = sim.cycles();
  s.mck_hz = sim.machine().mck_hz();
  const uint32_t pit_mr = sim.peripheral("PIT_MR");
  // Bit 24 of PIT_MR enables the timer and its low 20 bits hold the period less one, hence the +
  // 1. With a prescale of 16, a master clock of 48 MHz and 2999 in the field, the rate is
  // 48,000,000 / (16 * 3000) = 1000 Hz. While the timer is off or the clock is 0, tick_hz stays
  // empty.
  if ((pit_mr & (1u << 24)) != 0 && s.mck_hz > 0) s.tick_hz = s.mck_hz / (Pit::kPrescale * ((pit_mr & 0xFFFFF) + 1));
  s.host_seconds = sim.host_time().count();
  s.resets = sim.resets();
  // LED n belongs to bit n - 1 of leds_lit() and to pin PA(n - 1): for LED 3 that is bit 2 and
  // PA2.
  for (unsigned led = 1; led <= 4; ++led)
    s.leds.push_back({led, "PA" + std::to_string(led - 1), sim.led_toggles(led).size(),
                      (sim.leds_lit() >> (led - 1) & 1) != 0});
  // Rendered now, from the same state as the fields above, so str() of the object agrees with them
  // even after the board has run on.
  s.text = run_summary(sim);
  return s;
}

// The tasks as the kernel view reads them from the bus at this moment. An image without a kernel
// is a ValueError that gives the reason, which sets it apart from a kernel with no tasks yet (an
// empty list).
std::vector<Task> tasks(ScriptBoard& b) {
  Simulator& sim = b.sim();
  const KernelView* k = sim.kernel();
  if (k == nullptr) throw py::value_error("no kernel tasks in this image: " + sim.no_kernel_reason());
  const Bus& bus = sim.machine().bus();
  // Asked once for the whole list, since it concerns the kernel and not one task; state_text needs
  // it to word a task's state.
  const bool running = k->running(bus);
  std::vector<Task> out;
  // The braces fill Task by position, so their order must follow the order of its fields; swapping
  // two of the uint32_t ones would still compile.
  for (const TaskInfo& t : k->tasks(bus))
    out.push_back({t.prio, t.name, t.label(), t.state_text(running), t.current, t.delay, t.tcb, t.stack_ptr,
                   t.stack_bottom, t.stack_size, t.ctx_switches});
  return out;
}

std::string repr_time(uint64_t ps) { return format_time(ps); }

}  // namespace
}  // namespace sam7sim::python

// Runs at import. The exception types come first, then the value classes, then Uart and Board.
// pybind11 writes a function's signature text when it is bound, so a class registered before the
// functions that return it appears there under its Python name.
PYBIND11_MODULE(_sam7sim, m) {
  using namespace sam7sim;
  using namespace sam7sim::python;
  m.doc() = "The AT91SAM7S64 board simulator (sam7sim) for scripts and pytest.";

  // The PyExc_ objects belong to the interpreter, so they are borrowed: the wrapper takes its own
  // reference and gives it back at the end of the block.
  py::object runtime_error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  py::object value_error = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  // Python's type, called with a name, a tuple of bases and a namespace, makes a new class at run
  // time.
  py::object type_fn = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Makes an exception class, puts it into the module under its name and returns a handle to it
  // for the globals that raise() is given.
  auto make_type = [&](const char* name, py::object base, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    // Names the public package, so tracebacks show sam7sim.FirmwareFault and not the extension
    // module's name.
    ns["__module__"] = "sam7sim";
    py::object t = type_fn(name, py::make_tuple(base), ns);
    m.attr(name) = t;
    // release() gives up the reference without dropping it. The global handle therefore stays
    // valid even if a script deletes the module's attribute.
    return t.release();
  };
  // The base classes matter to scripts: except RuntimeError catches this type and SimulationError,
  // except ValueError catches ImageError.
  g_fault_type = make_type("FirmwareFault", runtime_error,
                           "The firmware died during a run (fault handler, masked stop, ...). Attributes: kind "
                           "('data abort', ...), report (the fault report), time_ps, pc.");
  g_simulation_error_type = make_type("SimulationError", runtime_error,
                                      "The run could not go on (an unsupported semihosting call, ...).");
  g_image_error_type =
      make_type("ImageError", value_error, "The file is not an ELF image the board can run; the message says why.");

  // This class and the other value classes have no constructor bound, so scripts receive them from
  // the board but cannot make them.
  py::class_<Stop>(m, "Stop", "Why a run ended. True when it ended as asked.")
      .def_readonly("reason", &Stop::reason,
                    "'time', 'instructions', 'timeout', 'symbol', 'pc', 'pin', 'uart', 'condition' or 'exit'")
      .def_readonly("ok", &Stop::ok, "the limit or the target was reached, or the firmware exited with status 0")
      .def_readonly("time_ps", &Stop::time_ps, "simulated time at the stop, in picoseconds")
      .def_readonly("instructions", &Stop::instructions, "instructions this run executed")
      .def_readonly("exit_status", &Stop::exit_status, "the firmware's exit status (reason 'exit'), else None")
      .def_readonly("message", &Stop::message, "the firmware's exit reason, when it is not ApplicationExit")
      .def("__bool__", [](const Stop& s) { return s.ok; })
      .def("__repr__", [](const Stop& s) {
        std::string r = "<Stop " + s.reason + " at " + repr_time(s.time_ps) + " after " +
                        std::to_string(s.instructions) + " instructions";
        // Tests whether there is a status, not its value, so an exit with status 0 is shown too.
        if (s.exit_status) r += ", exit status " + std::to_string(*s.exit_status);
        if (!s.message.empty()) r += ": " + s.message;
        return r + ">";
      })
      .def("_asdict", &stop_fields);

  py::class_<Symbol>(m, "Symbol", "A symbol of the image.")
      .def_readonly("name", &Symbol::name)
      .def_readonly("address", &Symbol::addr, "with the Thumb bit cleared")
      .def_readonly("size", &Symbol::size, "bytes (0 for a label)")
      .def_readonly("function", &Symbol::function)
      .def_readonly("thumb", &Symbol::thumb)
      .def("__repr__", [](const Symbol& s) {
        return "<Symbol " + s.name + " at " + hex32(s.addr) + ", " + std::to_string(s.size) + " bytes>";
      });

  py::class_<Task>(m, "Task", "A task of the kernel, as the firmware's memory shows it.")
      .def_readonly("prio", &Task::prio)
      .def_readonly("name", &Task::name, "the kernel's name ('?' while unnamed)")
      .def_readonly("label", &Task::label, "the name to show: the kernel's, or the array its stack lives in")
      .def_readonly("state", &Task::state, "'running', 'ready', 'delayed 120 ticks', 'waiting on a semaphore', ...")
      .def_readonly("current", &Task::current, "OSTCBCur points at it")
      .def_readonly("delay", &Task::delay, "ticks left of a delay or a time-out")
      .def_readonly("tcb", &Task::tcb, "address of its OS_TCB")
      .def_readonly("stack_ptr", &Task::stack_ptr)
      .def_readonly("stack_bottom", &Task::stack_bottom)
      .def_readonly("stack_size", &Task::stack_size, "bytes")
      .def_readonly("ctx_switches", &Task::ctx_switches)
      .def("__repr__", [](const Task& t) {
        return "<Task " + std::to_string(t.prio) + " '" + t.name + "' " + t.state + ">";
      });

  // size, used and overflowed are bound as properties because they are member functions that work
  // out their result; the rest are plain fields.
  py::class_<StackUse>(m, "StackUse", "How deep a stack has gone (Board(..., stack_watch=True)).")
      .def_readonly("name", &StackUse::name, "the task's label, or the processor mode's ('IRQ')")
      .def_readonly("prio", &StackUse::prio)
      .def_readonly("tcb", &StackUse::tcb, "the task's OS_TCB; 0 for a mode stack")
      .def_readonly("bottom", &StackUse::bottom)
      .def_readonly("top", &StackUse::top, "one past the highest byte; 0 when the extent is unknown")
      .def_readonly("source", &StackUse::source, "where the extent comes from: 'task record', a symbol, 'start-up'")
      .def_readonly("lowest_sp", &StackUse::lowest_sp)
      .def_property_readonly("size", &StackUse::size)
      .def_property_readonly("used", &StackUse::used, "bytes from the top down to the lowest SP")
      .def_property_readonly("overflowed", &StackUse::overflowed)
      .def_readonly("cycles", &StackUse::cycles, "MCK cycles as the running task")
      .def_readonly("switches_in", &StackUse::switches_in)
      .def_readonly("alive", &StackUse::alive)
      .def("__repr__", [](const StackUse& u) {
        return "<StackUse " + u.name + ": " + std::to_string(u.used()) + " of " + std::to_string(u.size()) + " bytes>";
      });

  py::class_<LedSummary>(m, "LedSummary")
      .def_readonly("led", &LedSummary::led)
      .def_readonly("pin", &LedSummary::pin)
      .def_readonly("toggles", &LedSummary::toggles)
      .def_readonly("lit", &LedSummary::lit);

  py::class_<Summary>(m, "Summary", "The run so far, as the command line's --summary shows it.")
      .def_readonly("time_ps", &Summary::time_ps)
      .def_readonly("instructions", &Summary::instructions)
      .def_readonly("cycles", &Summary::cycles)
      .def_readonly("mck_hz", &Summary::mck_hz)
      .def_readonly("tick_hz", &Summary::tick_hz, "the PIT's rate while it counts, else None")
      .def_readonly("host_seconds", &Summary::host_seconds)
      .def_readonly("resets", &Summary::resets)
      .def_readonly("leds", &Summary::leds)
      .def_readonly("text", &Summary::text)
      .def("__str__", [](const Summary& s) { return s.text; });

  py::class_<UartView>(m, "Uart", "The debug unit's UART (DBGU) from the host's end of the line.")
      .def(
          "write",
          [](UartView& u, const py::object& data) {
            // Comes before the data is converted, so whatever check_idle throws takes precedence
            // over an error in the argument.
            u.board->check_idle();
            u.board->uart_write(uart_bytes(data, "write"));
          },
          py::arg("data"),
          "Send bytes (or str as UTF-8) to the firmware's receiver.")
      .def("read", [](UartView& u) { u.board->check_idle(); return uart_text(u.board->uart_read()); },
          "What the firmware sent since the last read or expected text.")
      .def_property_readonly("output", [](UartView& u) { u.board->check_idle(); return uart_text(u.board->uart_output()); })
      .def(
          "expect",
          [](UartView& u, const py::object& wanted, const py::object& timeout) {
            // The goal holds two ways to stop, the text and the time limit; whichever comes first
            // ends the run.
            Goal g;
            g.uart = uart_bytes(wanted, "expect");
            // An empty text would match without any output, so waiting for it has no meaning.
            // run_until refuses it as well.
            if (g.uart->empty()) throw py::value_error("expect: the text to wait for is empty");
            g.time_ps = duration(timeout, "timeout");
            // Marks time_ps as a limit on the wait and not as the aim of the run, so that reaching
            // it counts as a failure ('timeout', not 'time').
            g.timeout = true;
            const Stop stop = run_goal(*u.board, g);
            // Whatever else ended the run, an exit of the firmware included, is reported as
            // TimeoutError; the message gives the real reason in brackets and the unread output,
            // as a repr so that line ends and control characters can be seen.
            if (stop.reason != "uart") {
              py::object e = py::module_::import("builtins").attr("TimeoutError")(
                  "the UART did not send " + text_repr(wanted) + " within " + text(timeout) + " (" + stop.reason +
                  "); unread: " + text_repr(uart_text(u.board->uart_unread())));
              PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
              throw py::error_already_set();
            }
            return stop;
          },
          py::arg("text"), py::kw_only(), py::arg("timeout") = "1s",
          "Run until the firmware has sent the text (read up to its end); TimeoutError if it does not within timeout.");

  // Everything after elf is keyword-only, so options can be added without upsetting existing
  // calls.
  py::class_<ScriptBoard>(m, "Board", "The simulated board running one firmware image.")
      .def(py::init(&make_board), py::arg("elf"), py::kw_only(), py::arg("semihosting") = false,
           py::arg("vcd") = py::none(), py::arg("stack_watch") = false, py::arg("timeline") = py::none())
      .def_property_readonly("elf", &ScriptBoard::elf)
      .def_property_readonly("time_ps", [](ScriptBoard& b) { b.check_idle(); return b.sim().now_ps(); })
      .def_property_readonly("time", [](ScriptBoard& b) { b.check_idle(); return static_cast<double>(b.sim().now_ps()) * 1e-12; })
      .def_property_readonly("instructions", [](ScriptBoard& b) { b.check_idle(); return b.sim().instructions(); })
      .def_property_readonly("cycles", [](ScriptBoard& b) { b.check_idle(); return b.sim().cycles(); })
      .def_property_readonly("pc", [](ScriptBoard& b) { b.check_idle(); return b.sim().cpu().pc(); })
      .def(
          "run",
          [](ScriptBoard& b, const py::object& time, const py::object& instructions) {
            // Without a limit nothing given here would end the run, so at least one is required.
            if (time.is_none() && instructions.is_none())
              throw py::value_error("run: give time='500ms', instructions=N, or both");
            Goal g;
            // Both limits may be set in one goal. The timeout flag is left alone here, because
            // running for the given time is what was asked.
            if (!time.is_none()) g.time_ps = duration(time, "time");
            if (!instructions.is_none()) g.instructions = count(instructions, "instructions");
            return run_goal(b, g);
          },
          py::kw_only(), py::arg("time") = py::none(), py::arg("instructions") = py::none(),
          "Run for time='500ms' of simulated time and/or instructions=N, whichever comes first. Returns a Stop; raises FirmwareFault, SimulationError, KeyboardInterrupt (Ctrl-C).")
      .def(
          "run_until",
          [](ScriptBoard& b, const py::object& symbol, const py::object& pc, const py::object& pin,
             const py::object& uart, const py::object& condition, const py::object& timeout,
             const py::object& every) {
            // The bools add up as 0 or 1 each: symbol= together with pin= gives 2 and is refused,
            // as is giving none. The chain of branches below relies on exactly one being set,
            // since its last branch takes condition for granted.
            const int targets =
                !symbol.is_none() + !pc.is_none() + !pin.is_none() + !uart.is_none() + !condition.is_none();
            if (targets != 1)
              throw py::value_error("run_until: give one of symbol=, pc=, pin=, uart= or condition= (" +
                                    std::to_string(targets) + " given)");
            Goal g;
            // timeout has no default, so a caller has to decide how long to wait; a target that is
            // never reached would otherwise run on without end.
            g.time_ps = duration(timeout, "timeout");
            g.timeout = true;
            if (!symbol.is_none()) {
              if (!py::isinstance<py::str>(symbol)) throw py::type_error("symbol: give the symbol's name");
              // A symbol becomes a pc target. Its address has the Thumb bit cleared, so it can be
              // compared with the address of an instruction in either state.
              g.pc = b.sim().symbol(symbol.cast<std::string>()).addr;
              // Lets the Stop say 'symbol', although the run itself watches for an address just as
              // it does for pc=.
              g.pc_reason = "symbol";
            } else if (!pc.is_none()) {
              g.pc = address(pc, "pc");
              // Two bytes is the size of a Thumb instruction, the smallest that can run. An
              // address outside flash and SRAM is refused at once instead of waiting for the whole
              // timeout.
              if (region_of(*g.pc, 2) == nullptr)
                throw py::value_error("pc: " + hex32(*g.pc) + " is not in flash or SRAM");
            } else if (!pin.is_none()) {
              // Strictly a tuple of two; a list of two is refused.
              if (!py::isinstance<py::tuple>(pin) || py::len(pin) != 2)
                throw py::type_error("pin: give a pair, e.g. ('PA1', 0)");
              const py::tuple t = pin.cast<py::tuple>();
              if (!py::isinstance<py::str>(t[0])) throw py::type_error("pin: the pin's name comes first, e.g. 'PA1'");
              // ('PA1', 0) becomes the pair {1, false}: the pin's number and the level to wait
              // for.
              g.pin = std::pair{ScriptBoard::pin_number(t[0].cast<std::string>()), level(t[1], "pin")};
            } else if (!uart.is_none()) {
              g.uart = uart_bytes(uart, "uart");
              if (g.uart->empty()) throw py::value_error("uart: the text to wait for is empty");
            } else {
              // Checked before the run starts, so a wrong argument is reported here and not at the
              // first time the condition is asked.
              if (!PyCallable_Check(condition.ptr())) throw py::type_error("condition: give a callable");
              // every is read in this branch alone, so it has no effect on the other targets.
              g.every_ps = duration(every, "every");
              // Captured by value, so the goal holds its own reference to the callable. py::bool_
              // applies Python's truth test, so the condition may return any object: a non-empty
              // list counts as true.
              g.condition = [condition] { return py::bool_(condition()).cast<bool>(); };
            }
            return run_goal(b, g);
          },
          py::kw_only(), py::arg("symbol") = py::none(), py::arg("pc") = py::none(), py::arg("pin") = py::none(),
          py::arg("uart") = py::none(), py::arg("condition") = py::none(), py::arg("timeout"),
          py::arg("every") = "1ms",
          "Run until one target: symbol=, pc=, pin=('PA1', 0), uart='text' or condition=callable (asked every `every` of simulated time), for at most `timeout`. Returns a Stop (false on a time-out).")
      .def(
          "pin",
          [](ScriptBoard& b, const std::string& name) {
            b.check_idle();
            // The shift binds tighter than the &, so this picks one bit: for 'PA5', pins() >> 5 &
            // 1. The cast makes Python see 0 or 1, not True or False.
            return static_cast<int>(b.sim().pins() >> ScriptBoard::pin_number(name) & 1);
          },
          py::arg("name"),
          "The level on pin 'PA0'..'PA31' now (0 or 1).")
      .def_property_readonly("pins", [](ScriptBoard& b) { b.check_idle(); return b.sim().pins(); })
      .def(
          "drive",
          [](ScriptBoard& b, const std::string& name, const py::object& value) {
            b.check_idle();
            const uint32_t mask = 1u << ScriptBoard::pin_number(name);
            // The mask selects the pin and the second argument gives its level in the same bit
            // position: 'PA3' to 1 is drive(8, 8), to 0 drive(8, 0). level() is evaluated first,
            // so a bad value leaves the pin as it was.
            b.sim().machine().pioa().drive(mask, level(value, "drive") ? mask : 0);
          },
          py::arg("name"), py::arg("level"),
          "Drive a pin from outside the chip to a level (0 or 1).")
      .def(
          "release",
          [](ScriptBoard& b, const std::string& name) {
            b.check_idle();
            b.sim().machine().pioa().release(1u << ScriptBoard::pin_number(name));
          },
          py::arg("name"),
          "Stop driving a pin from outside.")
      .def_property_readonly("leds",
                             [](ScriptBoard& b) {
                               b.check_idle();
                               // Read once so that the four values belong together. Bit 0 is LED
                               // 1, so index i of the tuple is LED i + 1.
                               const uint32_t lit = b.sim().leds_lit();
                               return py::make_tuple((lit & 1) != 0, (lit & 2) != 0, (lit & 4) != 0, (lit & 8) != 0);
                             })
      .def(
          "led_toggles",
          [](ScriptBoard& b, unsigned led) {
            b.check_idle();
            // Copied into plain pairs, which pybind11 turns into tuples, because LedToggle has no
            // Python class.
            std::vector<std::pair<uint64_t, bool>> out;
            for (const LedToggle& t : b.sim().led_toggles(led)) out.emplace_back(t.time_ps, t.lit);
            return out;
          },
          py::arg("led"),
          "Every change of LED 1..4 since power-on: [(time_ps, lit after)].")
      .def(
          "register",
          [](ScriptBoard& b, const std::string& name) {
            b.check_idle();
            return b.sim().peripheral(name);
          },
          py::arg("name"),
          "A peripheral register by datasheet name ('PIO_ODSR'), read without side effects.")
      .def(
          "write_register",
          [](ScriptBoard& b, const std::string& name, const py::object& value) {
            b.check_idle();
            // The name is resolved before the value is looked at, so an unknown register is
            // reported even when the value is bad too.
            const std::optional<uint32_t> addr = b.sim().machine().register_address(name);
            if (!addr) throw py::value_error("no peripheral register named '" + name + "'");
            // Going through encode() gives registers the same rules as variables: -1 is taken as
            // 0xFFFFFFFF, four bytes are accepted, and 2**32 is refused.
            const std::vector<uint8_t> v = encode(value, 4, name);
            // Puts the little-endian bytes together again: {0x01, 0x02, 0x03, 0x04} is written as
            // 0x04030201.
            b.sim().machine().write_register(*addr, static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24));
          },
          py::arg("name"), py::arg("value"),
          "Write a peripheral register by name, with its side effects.")
      .def(
          "symbol",
          [](ScriptBoard& b, const std::string& name) { return b.sim().symbol(name); }, py::arg("name"),
          "The image's symbol of that name.")
      .def(
          "read",
          [](ScriptBoard& b, const std::string& name, uint32_t size, uint32_t index, bool is_signed) {
            b.check_idle();
            // element() turns the symbol, size and index into an address and a size. From here on
            // e.size counts and not the argument, whose default of 0 means that the caller gave
            // none.
            const ScriptBoard::Element e = b.element(name, size, index);
            return decode(b.read_memory(e.addr, e.size), is_signed);
          },
          py::arg("name"), py::kw_only(), py::arg("size") = 0, py::arg("index") = 0, py::arg("signed") = false,
          "A firmware variable by symbol: a number for 1, 2, 4 or 8 bytes (signed=True for signed), bytes otherwise; size= and index= pick an array element.")
      .def(
          "write",
          [](ScriptBoard& b, const std::string& name, const py::object& value, uint32_t size, uint32_t index) {
            b.check_idle();
            const ScriptBoard::Element e = b.element(name, size, index);
            // encode() finishes before write_memory is called, so a value that does not fit throws
            // with the memory untouched.
            b.write_memory(e.addr, encode(value, e.size, "'" + name + "'"));
          },
          py::arg("name"), py::arg("value"), py::kw_only(), py::arg("size") = 0, py::arg("index") = 0,
          "Write a firmware variable: a number that fits, or bytes of its size.")
      .def(
          "read_memory",
          [](ScriptBoard& b, const py::object& addr, uint32_t size) {
            b.check_idle();
            // The result is bytes for every size, where read() would give a number for 1, 2, 4 or
            // 8.
            const std::vector<uint8_t> v = b.read_memory(address(addr, "read_memory"), size);
            return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
          },
          py::arg("address"), py::arg("size"),
          "Bytes of flash or SRAM, without side effects.")
      .def(
          "write_memory",
          [](ScriptBoard& b, const py::object& addr, const py::bytes& data) {
            b.check_idle();
            // A std::string carries its length, so zero bytes within the data are kept.
            const std::string s = data;
            b.write_memory(address(addr, "write_memory"), std::vector<uint8_t>(s.begin(), s.end()));
          },
          py::arg("address"), py::arg("data"),
          "Write bytes into flash or SRAM (all or nothing).")
      .def(
          "raise_interrupt",
          [](ScriptBoard& b, const py::object& src) {
            b.check_idle();
            // Resolved before set_interrupt is called, so an unknown source throws without
            // changing any line.
            b.set_interrupt(source(src), true);
          },
          py::arg("source"),
          "Drive an AIC source active: 3..29 or 'ADC', 'SPI', 'US0', 'US1', 'SSC', 'TWI', 'PWMC', 'UDP', 'TC0', 'TC1', 'TC2'.")
      .def(
          "lower_interrupt",
          [](ScriptBoard& b, const py::object& src) {
            b.check_idle();
            b.set_interrupt(source(src), false);
          },
          py::arg("source"),
          "Drive an AIC source inactive again.")
      .def("tasks", [](ScriptBoard& b) { b.check_idle(); return tasks(b); },
          "The kernel's tasks, read from the firmware's memory (newest first).")
      .def(
          "stacks", [](ScriptBoard& b) { b.check_idle(); return stacks(b); },
          "How deep each task's stack and each processor mode's has gone (with stack_watch=True).")
      .def("summary", [](ScriptBoard& b) { b.check_idle(); return summary(b); },
          "The run so far (str() of it is the command line's --summary).")
      .def_property_readonly(
          "uart", [](ScriptBoard& b) { return UartView{&b}; }, py::keep_alive<0, 1>())
      .def_property_readonly("stdout", [](ScriptBoard& b) { b.check_idle(); return b.output(1); })
      .def(
          "console_input",
          [](ScriptBoard& b, const py::object& data) {
            b.check_idle();
            b.console_input(uart_bytes(data, "console_input"));
          },
          py::arg("data"),
          "Bytes (or str as UTF-8) for the firmware's semihosting console input (SYS_READC, SYS_READ); once "
          "they are read the input is at its end.")
      .def_property_readonly("stderr", [](ScriptBoard& b) { b.check_idle(); return b.output(2); })
      .def("close", &ScriptBoard::close,
          "Finish the VCD file.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](ScriptBoard& b, py::args) {
        // Runs at the end of a with block whether or not it raised, so the files are finished
        // after a failed test as well.
        b.close();
        // A false result tells Python not to swallow an exception from the with block.
        return false;
      });
}
