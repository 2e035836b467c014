# Cross toolchain for the AT91SAM7S64 (ARM7TDMI, ARMv4T) with Debian's
# arm-none-eabi-gcc.
#
# Code is compiled for ARM state with interworking, so that Thumb code can be
# linked in and called through the linker's veneers. The firmware brings its
# own start-up (boot/) and its own small run-time library: nothing of the C
# library or the toolchain's start-up files is linked, only libgcc for the
# helpers the compiler calls (division on a core without a divide
# instruction).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")

# Nothing links in try_compile: there is no start-up code at that point.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TORVANEX_CPU_FLAGS "-mcpu=arm7tdmi -marm -mthumb-interwork")
set(TORVANEX_COMMON_FLAGS "${TORVANEX_CPU_FLAGS} -ffreestanding -ffunction-sections -fdata-sections -g")
set(CMAKE_C_FLAGS_INIT "${TORVANEX_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TORVANEX_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${TORVANEX_CPU_FLAGS} -g")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TORVANEX_CPU_FLAGS} -nostartfiles -nostdlib -Wl,--gc-sections")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lgcc")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lgcc")

set(CMAKE_EXECUTABLE_SUFFIX_C ".elf")
set(CMAKE_EXECUTABLE_SUFFIX_CXX ".elf")
set(CMAKE_EXECUTABLE_SUFFIX_ASM ".elf")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
