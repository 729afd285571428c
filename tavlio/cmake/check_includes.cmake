# Which of the product's own headers each folder may include, so that no
# layer reaches up the road: run as `cmake -DSRC=tavlio/src -DAPP=app/src
# -DSORVEL=sorvel/src -P`. Headers of base/ and core/ are not in SRC and always
# allowed; neither are a folder's own headers in APP or SORVEL.
function(check_files root files allowed)
  set(denied "${ARGN}")
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^#include \"")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT EXISTS ${SRC}/${header})
        continue()
      endif()
      if(NOT header MATCHES "${allowed}" OR (denied AND header MATCHES "${denied}"))
        file(RELATIVE_PATH shown ${root} ${file})
        message(SEND_ERROR "${shown} includes \"${header}\", which its layer may not see")
      endif()
    endforeach()
  endforeach()
endfunction()

# The files directly in SRC/folder (not its subfolders).
function(check_folder folder allowed)
  file(GLOB files ${SRC}/${folder}*.h ${SRC}/${folder}*.cpp)
  if(folder STREQUAL "")
    list(FILTER files EXCLUDE REGEX "/(cli|main)[^/]*$") # the command line sits on top of everything
  endif()
  check_files(${SRC} "${files}" "${allowed}" ${ARGN})
endfunction()

check_folder(model/ "^model/")
# The capture threads use the recorder's shared cells and write WAV files.
check_folder(platform/ "^(platform/|model/|record_state\\.h$|wav\\.h$)")
# The compositor draws a frame's plan and knows nothing of the scene above it.
check_folder(render/ "^(render/|model/|platform/gpu\\.h$)")
# The engine never includes the interface or the command line.
set(engine "model/|platform/|render/|[a-z0-9_]+\\.(h|inc)$")
check_folder("" "^(${engine})" "^cli")

# The interface. The kit sees nothing of the screens; the toolkit-free
# logic/ folders see no drawing header; a screen sees the kit, the logic
# folders and the screens it opens or borrows from; only app.* sees all.
set(logic "gui/[a-z_]+/logic/")
check_folder(gui/kit/logic/ "^(gui/kit/logic/|${engine})" "^cli")
check_folder(gui/kit/ "^(gui/kit/|${engine})" "^cli")
foreach(screen home session editor)
  check_folder(gui/${screen}/logic/ "^(${logic}|${engine})" "^cli")
endforeach()
check_folder(gui/home/ "^(gui/kit/|gui/home/|${logic}|${engine})" "^cli")
# The session hands over to the editor when a recording ends.
check_folder(gui/session/ "^(gui/app\\.h$|gui/kit/|gui/home/|gui/session/|gui/editor/editor\\.h$|${logic}|${engine})" "^cli")
# The editor hosts the inspector in its side panel.
check_folder(gui/editor/ "^(gui/app\\.h$|gui/kit/|gui/home/home\\.h$|gui/editor/|gui/inspector/|${logic}|${engine})" "^cli")
check_folder(gui/inspector/ "^(gui/kit/|gui/editor/|gui/inspector/|${logic}|${engine})" "^cli")
check_folder(gui/export_dlg/ "^(gui/kit/|gui/home/home\\.h$|gui/export_dlg/|${logic}|${engine})" "^cli")
check_folder(gui/ "^(gui/|${engine})" "^cli")

# The shell libraries in app/ and the test and text-recognition library in
# sorvel/ sit below the product: the model, the platform's desktop helpers
# and the interface texts, never the interface or the command line.
foreach(root ${APP} ${SORVEL})
  file(GLOB files ${root}/*.h ${root}/*.cpp)
  get_filename_component(top ${root}/../.. ABSOLUTE) # shown as app/src/...
  check_files(${top} "${files}" "^(model/|platform/|i18n\\.h$)")
endforeach()
