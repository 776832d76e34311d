# SPDX-License-Identifier: MIT
# Fails when an object built for one instruction set (sample_kernels_<set>.cpp) defines an
# external or weak symbol other than its row list: the linker could take such a function,
# built with that set's flags, for one of the plain build (see audio/decode/sample_kernels.h).
# cmake -DNM=<nm> -DOBJECTS=<object|object|...> -P kernel_isa_symbols.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
foreach(object ${objects})
  if(NOT object MATCHES "sample_kernels_(sse2|avx2|avx512|neon)\\.cpp\\.o(bj)?$")
    continue()
  endif()
  set(isa ${CMAKE_MATCH_1})
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} --defined-only --extern-only ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line ${lines})
    # "<address> <type> <name>". The sanitizers' own symbols are theirs, and the type
    # information (_ZTI, _ZTS) the undefined-behaviour sanitizer emits for function types is
    # data, the same in every object: no code of this set's.
    if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +(.*)$")
      set(name ${CMAKE_MATCH_1})
      if(NOT name STREQUAL "kernel_rows_${isa}" AND NOT name MATCHES "^_*(asan|odr_asan|ubsan|sancov|ZTI|ZTS)")
        message(SEND_ERROR "${object}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no instruction-set object among ${OBJECTS}")
endif()
message(STATUS "${checked} instruction-set objects: the row list is their only external symbol")
