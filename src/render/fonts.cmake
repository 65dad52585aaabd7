# The UI's fonts are carried with the program: the files of Debian's font packages are copied into
# a "fonts" folder beside every executable the build makes, where the text factory finds them.
# They are never committed.
function(kestrune_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kestrune_collect_executables(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Runs once every directory is known, so that executables added after this folder are covered too.
function(kestrune_place_fonts)
  set(kestrune_font_files
    /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf
    /usr/share/fonts/truetype/inter-vf/InterDisplay-roman.var.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-SemiBold.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf
    /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-ExtraBold.ttf)
  # The licences travel with the files (both typefaces are under the SIL Open Font License).
  set(kestrune_font_licences
    /usr/share/doc/fonts-inter-variable/copyright Inter-copyright
    /usr/share/doc/fonts-jetbrains-mono/copyright JetBrainsMono-copyright)
  foreach(font ${kestrune_font_files})
    if(NOT EXISTS ${font})
      message(FATAL_ERROR "${font} is missing: run scripts/install-deps.sh (fonts-inter-variable, fonts-jetbrains-mono)")
    endif()
  endforeach()

  kestrune_collect_executables(${PROJECT_SOURCE_DIR} executables)
  set(outputs)
  set(folders)
  foreach(exe ${executables})
    get_target_property(folder ${exe} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
      get_target_property(folder ${exe} BINARY_DIR)
    endif()
    list(APPEND folders ${folder}/fonts)
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    foreach(font ${kestrune_font_files})
      get_filename_component(name ${font} NAME)
      add_custom_command(OUTPUT ${folder}/${name}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${font} ${folder}/${name}
        DEPENDS ${font} VERBATIM)
      list(APPEND outputs ${folder}/${name})
    endforeach()
    set(pairs ${kestrune_font_licences})
    while(pairs)
      list(POP_FRONT pairs source name)
      if(EXISTS ${source})
        add_custom_command(OUTPUT ${folder}/${name}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
          COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${folder}/${name}
          DEPENDS ${source} VERBATIM)
        list(APPEND outputs ${folder}/${name})
      endif()
    endwhile()
  endforeach()
  add_custom_target(kestrune_fonts ALL DEPENDS ${outputs})
  foreach(exe ${executables})
    add_dependencies(${exe} kestrune_fonts)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kestrune_place_fonts)
