// torvanex-soak: the kernel stress run for long soaks (tools/soak).
//   torvanex-soak --seed S --seeds N --operations OPS
// runs seeds S .. S+N-1 with OPS operations each; prints one line per seed
// and a total; exits 1 at the first violation (naming seed and operation).
#include "stress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Turns the command line into a seed range and an operation count, then calls
// torvanex::stress::Run for one seed after another in this process. Number vets an option's text,
// main vets the range before the first run, and the results are summed for the closing line.
bool Number(const char *text, uint64_t &out)
{
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    out = std::strtoull(text, &end, 10);
    // Text after the digits, as in "12x", leaves end short of the terminator. strtoull accepts a
    // minus sign and negates the value, so "-1" would come back as the largest number.
    return *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t seed = 1, seeds = 1, operations = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        uint64_t *target = arg == "--seed" ? &seed : arg == "--seeds" ? &seeds : arg == "--operations" ? &operations : nullptr;
        if (target == nullptr || i + 1 >= argc || !Number(argv[i + 1], *target)) {
            std::fprintf(stderr, "torvanex-soak: usage: torvanex-soak --seed S --seeds N --operations OPS\n");
            return 2;
        }
        ++i;
    }
    // Run takes a 32-bit seed, so the last one must fit too: seed 4294967295 passes with one seed
    // and fails with two.
    if (seeds == 0 || operations == 0 || seed > 0xFFFFFFFFu || seed + seeds - 1 > 0xFFFFFFFFu) {
        std::fprintf(stderr, "torvanex-soak: seeds and operations must be at least 1, seeds within 32 bits\n");
        return 2;
    }
    uint64_t total = 0, interrupts = 0, ticks = 0;
    for (uint64_t s = seed; s < seed + seeds; ++s) {
        const torvanex::stress::Result r = torvanex::stress::Run(static_cast<uint32_t>(s), operations);
        total += r.operations;
        interrupts += r.interrupts;
        ticks += r.ticks;
        if (!r.violation.empty()) {
            std::printf("seed %llu: VIOLATION: %s\n", static_cast<unsigned long long>(s), r.violation.c_str());
            return 1;
        }
        std::printf("seed %llu: %llu operations, %llu interrupts, %llu ticks, no violation\n",
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(r.operations),
                    static_cast<unsigned long long>(r.interrupts), static_cast<unsigned long long>(r.ticks));
        // A stdout that goes to a file or pipe is buffered, so the flush shows progress during a
        // long soak.
        std::fflush(stdout);
    }
    std::printf("soak: %llu operations over %llu seeds (%llu interrupts, %llu ticks), no violation\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(seeds),
                static_cast<unsigned long long>(interrupts), static_cast<unsigned long long>(ticks));
    return 0;
}
