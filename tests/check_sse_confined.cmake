# On the 32-bit build the add-on must run on a processor without SSE: no object but
# the SSE kernels' and the wide kernel sets' (chosen only where the processor runs
# them) may use an SSE register.
foreach(object ${OBJECTS})
  if(object MATCHES "_(sse|avx2|avx512)\\.cpp\\.o$")
    continue()
  endif()
  execute_process(COMMAND objdump -d ${object} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${object}")
  endif()
  if(out MATCHES "%xmm[0-9]")
    message(FATAL_ERROR "SSE instructions in ${object}")
  endif()
endforeach()
message(STATUS "SSE confined to the SSE kernels")
