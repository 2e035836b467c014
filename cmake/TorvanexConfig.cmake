# find_package(Torvanex): the installed kernel, port, board support, start-up
# and linker script (as sources, so that each firmware builds them with its
# own configuration header), torvanex_firmware_image(), the cross toolchain
# file and the simulator.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=${TORVANEX_TOOLCHAIN_FILE} -DCMAKE_PREFIX_PATH=<prefix> ...
#
#   find_package(Torvanex REQUIRED)
#   add_executable(app main.cpp)
#   torvanex_firmware_image(app)          # app.elf, .bin, .hex, .map
#
# Sets TORVANEX_ROOT (the sources), TORVANEX_TOOLCHAIN_FILE, TORVANEX_SAM7SIM
# and the imported executable Torvanex::sam7sim.

get_filename_component(_torvanex_prefix ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
set(TORVANEX_ROOT ${_torvanex_prefix}/share/torvanex/src)
set(TORVANEX_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
set(TORVANEX_SAM7SIM ${_torvanex_prefix}/bin/sam7sim)
if(NOT TARGET Torvanex::sam7sim)
  add_executable(Torvanex::sam7sim IMPORTED)
  set_target_properties(Torvanex::sam7sim PROPERTIES IMPORTED_LOCATION ${TORVANEX_SAM7SIM})
endif()

if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "Torvanex firmware is built with the cross toolchain: configure with "
                      "-DCMAKE_TOOLCHAIN_FILE=${TORVANEX_TOOLCHAIN_FILE}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TorvanexFirmware.cmake)
