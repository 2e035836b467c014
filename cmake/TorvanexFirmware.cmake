# Building firmware for the AT91SAM7S64 board on Torvanex, in a firmware
# build (the cross toolchain of arm-none-eabi.cmake):
#
#   torvanex_firmware_image(<target> [BOOT <start-up library>] [CONFIG <header>])
#
# links the executable <target> into a board image: start-up, port, board
# support (with the UART driver and BSP_Printf, taken only if called) and
# kernel, the memory layout of the chip, and next to <target>.elf a map file,
# a raw binary (.bin) and Intel hex (.hex), with a report of the flash and RAM
# used against 64 KB and 16 KB.
#
# The kernel's configuration header: CONFIG, else the variable
# TORVANEX_CONFIG_HEADER, else a torvanex_config.h in one of the target's
# include directories. With one, the image gets a kernel, port and board
# support of its own, compiled with that header (the header's path reaches
# every file as the macro TORVANEX_CONFIG_HEADER); without, it shares the
# default build.
#
# Used by the project's own tree and by the installed package alike:
# TORVANEX_ROOT is the folder that holds core/, port/, bsp/ and boot/. Where
# the project's tree has not made them (an installed package), the default
# build is made here: torvanex_kernel, torvanex_bsp, torvanex_bsp_uart and
# torvanex_boot.

include_guard(GLOBAL)

if(NOT DEFINED TORVANEX_ROOT)
  get_filename_component(TORVANEX_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
set(TORVANEX_ROOT ${TORVANEX_ROOT} CACHE INTERNAL "Torvanex firmware sources")
set(TORVANEX_LINKER_SCRIPT ${TORVANEX_ROOT}/boot/sam7s64.ld CACHE INTERNAL "")

# How the firmware's files are compiled for speed and size (the figures are
# in docs/performance.md): the files with the hot paths at -O2, the build
# type's -Os elsewhere; with TORVANEX_THUMB_COLD the cold files as Thumb,
# which is a third smaller and slower here (their OS_HOT functions stay ARM);
# the kernel's variables kept in one section per file, so that the code in
# the same file reaches them from one anchor address.
option(TORVANEX_THUMB_COLD "Compile the firmware's cold files as Thumb code" ON)
option(TORVANEX_HOT_O2 "Compile the firmware's files with hot paths at -O2" ON)

# torvanex_tune(<target> [HOT <files>] [COLD <files>]): the compile options
# of HOT and COLD source files (absolute paths) in <target>'s directory.
function(torvanex_tune target)
  cmake_parse_arguments(ARG "" "" "HOT;COLD" ${ARGN})
  if(ARG_HOT AND TORVANEX_HOT_O2)
    set_property(SOURCE ${ARG_HOT} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -O2)
  endif()
  if(ARG_COLD AND TORVANEX_THUMB_COLD)
    set_property(SOURCE ${ARG_COLD} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -mthumb)
  endif()
endfunction()

# torvanex_tune_kernel(<kernel target> <target with the port's C half>)
function(torvanex_tune_kernel kernel port)
  set(core ${TORVANEX_ROOT}/core)
  torvanex_tune(${kernel}
    HOT ${core}/os_core.cpp ${core}/os_q.cpp ${core}/os_mem.cpp ${core}/os_time.cpp
    COLD ${core}/os_init.cpp ${core}/os_sem.cpp ${core}/os_task.cpp ${core}/os_tmr.cpp ${core}/os_flag.cpp)
  torvanex_tune(${port} COLD ${TORVANEX_ROOT}/port/os_cpu_c.cpp)
  target_compile_options(${kernel} PRIVATE -fno-data-sections -fsection-anchors)
  target_compile_options(${port} PRIVATE -fno-data-sections -fsection-anchors)
endfunction()

# torvanex_add_bsp(<prefix> KERNEL <kernel library>)
#
# The board support compiled against <kernel library>: <prefix>_bsp (objects:
# clocks, interrupt controller, tick, exception dispatch, LEDs) and
# <prefix>_bsp_uart (a library: the UART driver and BSP_Printf, so that an
# image that does not call them links nothing of them, nor of the C library
# that formats).
function(torvanex_add_bsp prefix)
  cmake_parse_arguments(ARG "" "KERNEL" "" ${ARGN})
  add_library(${prefix}_bsp OBJECT ${TORVANEX_ROOT}/bsp/bsp.cpp ${TORVANEX_ROOT}/bsp/bsp_exception.cpp)
  target_include_directories(${prefix}_bsp PUBLIC ${TORVANEX_ROOT}/bsp)
  target_link_libraries(${prefix}_bsp PUBLIC ${ARG_KERNEL})
  # BSP_InitExceptVect stores to address 0, which is memory on this chip.
  set_source_files_properties(${TORVANEX_ROOT}/bsp/bsp_exception.cpp TARGET_DIRECTORY ${prefix}_bsp
    PROPERTIES COMPILE_OPTIONS -fno-delete-null-pointer-checks)
  torvanex_tune(${prefix}_bsp COLD ${TORVANEX_ROOT}/bsp/bsp.cpp ${TORVANEX_ROOT}/bsp/bsp_exception.cpp)

  add_library(${prefix}_bsp_uart STATIC ${TORVANEX_ROOT}/bsp/bsp_uart.cpp ${TORVANEX_ROOT}/bsp/bsp_printf.cpp)
  target_include_directories(${prefix}_bsp_uart PUBLIC ${TORVANEX_ROOT}/bsp)
  target_link_libraries(${prefix}_bsp_uart PUBLIC ${ARG_KERNEL} c_nano)
endfunction()

# torvanex_add_kernel(<prefix> [CONFIG <header>])
#
# The kernel and port (<prefix>_kernel), the board support (<prefix>_bsp,
# objects) and its UART driver and formatted output (<prefix>_bsp_uart, a
# library), compiled with the configuration header if one is given.
function(torvanex_add_kernel prefix)
  cmake_parse_arguments(ARG "" "CONFIG" "" ${ARGN})
  # The order of the default build's archive (the port's objects first), so
  # that the same configuration links to the same image.
  set(kernel_sources)
  foreach(f os_core os_flag os_init os_mem os_q os_sem os_task os_time os_tmr)
    list(APPEND kernel_sources ${TORVANEX_ROOT}/core/${f}.cpp)
  endforeach()
  add_library(${prefix}_kernel STATIC
    ${TORVANEX_ROOT}/port/os_cpu_c.cpp ${TORVANEX_ROOT}/port/os_cpu_a.S ${kernel_sources})
  target_include_directories(${prefix}_kernel PUBLIC ${TORVANEX_ROOT}/core ${TORVANEX_ROOT}/port)
  target_compile_features(${prefix}_kernel PUBLIC cxx_std_20)
  if(ARG_CONFIG)
    target_compile_definitions(${prefix}_kernel PUBLIC TORVANEX_CONFIG_HEADER="${ARG_CONFIG}")
  endif()
  torvanex_tune_kernel(${prefix}_kernel ${prefix}_kernel)

  torvanex_add_bsp(${prefix} KERNEL ${prefix}_kernel)
endfunction()

# torvanex_add_boot(<name> [DEFINITIONS ...]): the start-up objects.
function(torvanex_add_boot name)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS" ${ARGN})
  set(rt_lib ${TORVANEX_ROOT}/boot/rt_lib.cpp)
  add_library(${name} OBJECT ${TORVANEX_ROOT}/boot/SAM7.S ${TORVANEX_ROOT}/boot/rt_start.S ${rt_lib})
  # The mode and mask numbers come from the port header.
  target_include_directories(${name} PRIVATE ${TORVANEX_ROOT}/port)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  # The run-time library's loops must stay loops, not calls of memcpy/memset,
  # and its memory routines must exist for the compiler's own calls, also
  # in a link-time optimised image.
  set_source_files_properties(${rt_lib} TARGET_DIRECTORY ${name} PROPERTIES
    COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns;-fno-lto")
  torvanex_tune(${name} COLD ${rt_lib})
endfunction()

function(torvanex_firmware_image target)
  cmake_parse_arguments(ARG "" "BOOT;CONFIG" "" ${ARGN})
  if(NOT ARG_BOOT)
    set(ARG_BOOT torvanex_boot)
  endif()
  set(config "${ARG_CONFIG}")
  if(NOT config AND TORVANEX_CONFIG_HEADER)
    set(config "${TORVANEX_CONFIG_HEADER}")
  endif()
  if(NOT config)
    get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS dirs)
      if(EXISTS ${dir}/torvanex_config.h)
        set(config ${dir}/torvanex_config.h)
        break()
      endif()
    endforeach()
  endif()
  set(kernel torvanex)
  if(config)
    get_filename_component(config "${config}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS "${config}")
      message(FATAL_ERROR "torvanex_firmware_image(${target}): configuration header ${config} does not exist")
    endif()
    set(kernel ${target}_torvanex)
    torvanex_add_kernel(${kernel} CONFIG ${config})
  endif()
  target_link_libraries(${target} PRIVATE
    ${ARG_BOOT} ${kernel}_bsp ${kernel}_bsp_uart ${kernel}_kernel)
  set(out $<TARGET_FILE_DIR:${target}>/${target})
  target_link_options(${target} PRIVATE
    -T${TORVANEX_LINKER_SCRIPT}
    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map
    -Wl,--print-memory-usage)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${TORVANEX_LINKER_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> ${out}.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

if(NOT TARGET torvanex_kernel)
  torvanex_add_kernel(torvanex)
  torvanex_add_boot(torvanex_boot)
elseif(TARGET torvanex_port)
  # The project's own default build: the kernel from core/, the port from port/.
  torvanex_tune_kernel(torvanex_kernel torvanex_port)
endif()
