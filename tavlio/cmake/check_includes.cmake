# Which of the product's own headers each folder may include, so that no
# layer reaches up the road: run as `cmake -DSRC=tavlio/src -P`. Headers of
# base/ and core/ are not in SRC and always allowed.
function(check_folder folder allowed)
  set(denied "${ARGN}")
  file(GLOB files ${SRC}/${folder}*.h ${SRC}/${folder}*.cpp)
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    if(folder STREQUAL "" AND name MATCHES "^(cli|main)")
      continue() # the command line sits on top of everything
    endif()
    file(STRINGS ${file} lines REGEX "^#include \"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT EXISTS ${SRC}/${header})
        continue()
      endif()
      if(NOT header MATCHES "${allowed}" OR (denied AND header MATCHES "${denied}"))
        file(RELATIVE_PATH shown ${SRC} ${file})
        message(SEND_ERROR "${shown} includes \"${header}\", which its layer may not see")
      endif()
    endforeach()
  endforeach()
endfunction()

check_folder(model/ "^model/")
# The capture threads use the recorder's shared cells and write WAV files.
check_folder(platform/ "^(platform/|model/|record_state\\.h$|wav\\.h$)")
# The compositor reads the scene's plan.
check_folder(render/ "^(render/|model/|platform/gpu\\.h$|scene\\.h$)")
# The engine never includes the interface or the command line.
check_folder("" "^(model/|platform/|render/|[a-z0-9_]+\\.(h|inc)$)" "^cli")
