# Copies the front end's sources beside the installed packages, checks their
# types (svelte-check with tsconfig.json), runs Vite
# and compiles every file of the result into one GResource source whose
# entries live under /app/ (the path the scheme serves from).
foreach(v SRC WORK NODE COMPILER OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "build_frontend: ${v} not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK}/src ${WORK}/dist)
file(COPY ${SRC}/src ${SRC}/index.html ${SRC}/vite.config.ts ${SRC}/tsconfig.json ${SRC}/svelte.config.js
     DESTINATION ${WORK})
# The type check first: any error fails the build.
execute_process(
  COMMAND ${NODE} ${WORK}/node_modules/svelte-check/bin/svelte-check --tsconfig ./tsconfig.json
          --output human --threshold error --fail-on-warnings
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "svelte-check found type errors (${rc})")
endif()
execute_process(
  COMMAND ${NODE} ${WORK}/node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed (${rc})")
endif()

file(GLOB_RECURSE files RELATIVE ${WORK}/dist ${WORK}/dist/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${WORK}/frontend.gresource.xml "${xml}")

execute_process(
  COMMAND ${COMPILER} --sourcedir=${WORK}/dist --generate-source --c-name=palvenor_frontend
          --target=${OUT} ${WORK}/frontend.gresource.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${rc})")
endif()
