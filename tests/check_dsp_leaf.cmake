# dsp/ sits under the mixer, source and control layers: its files include nothing of
# theirs, so that a kernel or a filter table builds, tests and benchmarks alone.
file(GLOB files ${DSP}/*.cpp ${DSP}/*.h)
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^#include \"(mixer|source|control|split)/")
  if(includes)
    message(FATAL_ERROR "${file} reaches above dsp/: ${includes}")
  endif()
endforeach()
message(STATUS "dsp/ includes nothing from the layers above it")
