# The fuzz targets: fuzz_target(NAME RUNS N LIBS ... [INCLUDES ...] [SOURCES ...])
#   NAME      <NAME>_fuzz.cpp holds LLVMFuzzerTestOneInput, corpus/<NAME>/ its seeds
#   RUNS      inputs the CTest run tries beyond the seeds (seconds, not minutes)
#   LIBS      simulator libraries it links
#   INCLUDES  extra include folders (relative to the repository)
#   SOURCES   extra sources compiled into it (relative to the repository)
#   DEFINES   compile definitions
#   OPTIONS   libFuzzer options of the CTest run
fuzz_target(elf_loader RUNS 10000 LIBS sam7sim_board)
fuzz_target(semihosting RUNS 50000 LIBS sam7sim_board)
fuzz_target(options RUNS 50000 LIBS sam7sim_cli INCLUDES sim/cli SOURCES sim/cli/options.cpp sim/cli/expect.cpp)
fuzz_target(gdb_packets RUNS 2000 LIBS sam7sim_cli
            DEFINES GDB_FUZZ_PROGRAM="${TORVANEX_FUZZ_GDB_PROGRAM}" GDB_FUZZ_FIRMWARE="${TORVANEX_FUZZ_GDB_FIRMWARE}"
            OPTIONS -max_len=4096 -timeout=20 -malloc_limit_mb=512)
