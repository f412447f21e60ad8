# Warnings for our own code; third-party headers come in as SYSTEM and stay quiet.
# Our C sources: strict C11 (the driver's headers are meant to compile as C11), warnings as errors.
function(fw_c11 target)
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Werror -pedantic)
endfunction()

function(fw_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wdouble-promotion
    -Wcast-align -Wnull-dereference -Wformat=2 -Wundef -Werror)
  # GCC 12 at -O2 and above reports overlapping copies inside std::string's own operator+
  # (GCC bug 105329); the warning says nothing about our code there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()
