# cmake -DEMBED=tool -DROOT=folder -DOUTPUT=file.cpp -P EmbedDir.cmake: embeds every file under ROOT, served
# under its path below ROOT. Run at build time, because the web build names its files by their content.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(entries "")
foreach(f IN LISTS files)
  list(APPEND entries "/${f}=${ROOT}/${f}")
endforeach()
execute_process(COMMAND ${EMBED} ${OUTPUT} ${entries} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding ${ROOT} failed (${rc})")
endif()
