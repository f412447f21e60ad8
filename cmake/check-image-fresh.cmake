# Fails, with a message saying what to do, when the ARM image is missing or older than any of the
# sources it is built from. Run as: cmake -DFW_IMAGE=... -DFW_ROOT=... -P check-image-fresh.cmake
# FW_BUILD_HINT names the command that builds the image (default: that of build/arm).
if(NOT DEFINED FW_BUILD_HINT)
  set(FW_BUILD_HINT "make arm, or cmake --preset arm && cmake --build build/arm")
endif()
if(NOT EXISTS "${FW_IMAGE}")
  message(FATAL_ERROR "the firmware image ${FW_IMAGE} is missing: build it first (${FW_BUILD_HINT})")
endif()
file(GLOB_RECURSE sources
  ${FW_ROOT}/Core/*.cpp ${FW_ROOT}/Core/*.h ${FW_ROOT}/Core/*.ld
  ${FW_ROOT}/Drivers/hal/include/*.h
  ${FW_ROOT}/Drivers/hal/target/*.cpp ${FW_ROOT}/Drivers/hal/target/*.h
  ${FW_ROOT}/cmake/firmware-arm.cmake ${FW_ROOT}/cmake/sources.cmake)
set(newer "")
foreach(source ${sources})
  if("${source}" IS_NEWER_THAN "${FW_IMAGE}")
    file(RELATIVE_PATH rel ${FW_ROOT} ${source})
    list(APPEND newer ${rel})
  endif()
endforeach()
if(newer)
  list(JOIN newer ", " newer_text)
  message(FATAL_ERROR "the firmware image ${FW_IMAGE} is older than ${newer_text}: rebuild it "
                      "(${FW_BUILD_HINT})")
endif()
