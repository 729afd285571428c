# Which of the project's own headers each folder may include, so that no
# stage reaches up the road: run as `cmake -DROOT=<source root> -P`. Each
# folder of tavlio/src sees its own headers and those of the stages before
# it; base/ and core/ are seen by all and see nothing of tavlio; the speech
# worker sees only base/. Our own headers are included with quotes: an
# angle-bracket include of one is refused too.
set(SRC ${ROOT}/tavlio/src)
set(OWN_ROOTS ${SRC} ${ROOT}/base/src ${ROOT}/core/src ${ROOT}/tavlio-stt/src)

function(own_header header out)
  set(found "")
  foreach(r ${OWN_ROOTS})
    if(EXISTS ${r}/${header} AND NOT IS_DIRECTORY ${r}/${header})
      set(found ${r})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# `allowed`: a regex over tavlio/src-relative header paths.
function(check_files files allowed)
  foreach(file ${files})
    file(RELATIVE_PATH shown ${ROOT} ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*" "\\1;\\2" parts "${line}")
      list(GET parts 0 quote)
      list(GET parts 1 header)
      get_filename_component(here ${file} DIRECTORY)
      if(quote STREQUAL "\"" AND EXISTS ${here}/${header})
        continue() # beside the including file (base/, core/, the worker)
      endif()
      own_header(${header} root)
      if(root STREQUAL "")
        continue() # a system or library header
      endif()
      if(quote STREQUAL "<")
        message(SEND_ERROR "${shown} includes <${header}>, one of our own headers: use quotes")
        continue()
      endif()
      if(NOT root STREQUAL SRC)
        continue() # base/ and core/ headers are for everyone (checked below)
      endif()
      if(NOT header MATCHES "${allowed}")
        message(SEND_ERROR "${shown} includes \"${header}\", which its stage may not see")
      endif()
    endforeach()
  endforeach()
endfunction()

# The files directly in tavlio/src/<folder> (not its subfolders).
function(check_folder folder allowed)
  file(GLOB files ${SRC}/${folder}*.h ${SRC}/${folder}*.cpp ${SRC}/${folder}*.inc)
  check_files("${files}" "^(${allowed})")
endfunction()

# Below tavlio: nothing of it at all.
foreach(dir base/src core/src tavlio-stt/src)
  file(GLOB files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
  check_files("${files}" "^$")
endforeach()

# The road, one line a folder.
set(desktop "platform/desktop/")
set(pmedia "platform/media/|${desktop}")
set(platform "platform/capture/|${pmedia}")
check_folder(model/ "model/")
check_folder(i18n/ "i18n/|model/")
check_folder(platform/desktop/ "${desktop}")
check_folder(platform/media/ "${pmedia}|model/")
check_folder(platform/capture/ "${platform}|model/")
check_folder(record/ "record/|${platform}|model/")
check_folder(media/ "media/|${pmedia}|model/")
check_folder(render/ "render/|model/|platform/media/gpu\\.h$")
check_folder(compose/ "compose/|model/|render/frame_plan\\.h$")
check_folder(export/ "export/|compose/|media/|render/|${pmedia}|model/")
check_folder(analysis/ "analysis/|media/|${pmedia}|model/")
set(engine "analysis/|export/|compose/|render/|media/|record/|${platform}|model/|i18n/")

# The interface. The test automation stands alone; the kit sees the model,
# the texts and the few platform headers it draws with; the toolkit-free
# logic/ folders see the engine and the kit's logic; a screen sees the
# kit, the logic folders and the screens it opens or borrows from; gui/'s
# own level (the application object) sees all.
set(logic "gui/[a-z_]+/logic/")
check_folder(gui/qa/ "gui/qa/")
check_folder(gui/kit/logic/ "gui/kit/logic/|${desktop}|model/|i18n/")
check_folder(gui/kit/ "gui/kit/|gui/qa/|${desktop}|platform/media/gpu\\.h$|model/|i18n/")
check_folder(gui/home/logic/ "gui/home/logic/|gui/kit/logic/|${engine}")
check_folder(gui/session/logic/ "gui/session/logic/|gui/home/logic/|gui/kit/logic/|${engine}")
check_folder(gui/editor/logic/ "gui/editor/logic/|gui/home/logic/|gui/kit/logic/|${engine}")
check_folder(gui/home/ "gui/kit/|gui/home/|${logic}|${engine}")
check_folder(gui/session/ "gui/kit/|gui/home/|gui/session/|${logic}|${engine}")
# The editor hosts the inspector in its side panel.
check_folder(gui/editor/ "gui/kit/|gui/editor/|gui/inspector/|${logic}|${engine}")
check_folder(gui/inspector/ "gui/kit/|gui/inspector/|${logic}|${engine}")
check_folder(gui/export_dlg/ "gui/kit/|gui/export_dlg/|${logic}|${engine}")
check_folder(gui/ "gui/|${engine}")
# The command line sits on everything but the interface; it draws the app
# icon.
check_folder(cli/ "cli/|gui/kit/logic/appicon\\.h$|${engine}")
check_folder("" "cli/|gui/|${engine}")
