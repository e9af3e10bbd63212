# The folders are layers, and each layer's library is compiled against a view of the source
# tree that holds only its own folder, the folders below it that it may use, and
# platform/win32.h. An include of a header from a layer above, or from one beside it, is
# then "No such file" at compile time, and a call into it cannot be declared.
#
#   qel_layer(TARGET FOLDER folder [USES folder...] [SOURCES file...] [LINKS target...] [CORE])
#
# CORE marks the layers that go into the Windows images: they take the core's flags and, in
# the win32 build, the image's compile flags, set here once for all of them.

set(QEL_VIEW_ROOT "${CMAKE_BINARY_DIR}/layer-views")

# A view with only platform/win32.h, the one header every layer sees.
function(qel_view_with_win32 view)
  file(REMOVE_RECURSE "${view}")
  file(MAKE_DIRECTORY "${view}/platform")
  file(CREATE_LINK "${CMAKE_SOURCE_DIR}/platform/win32.h" "${view}/platform/win32.h" SYMBOLIC)
endfunction()

function(qel_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 L "CORE;INTERFACE" "FOLDER" "USES;SOURCES;LINKS")
  set(view "${QEL_VIEW_ROOT}/${target}")
  qel_view_with_win32("${view}")
  foreach(folder IN LISTS L_FOLDER L_USES)
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${view}/${folder}" SYMBOLIC)
  endforeach()

  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PRIVATE "${view}")
  target_compile_options(${target} PRIVATE ${QEL_WARNINGS})
  if(L_CORE)
    target_compile_options(${target} PRIVATE ${QEL_CORE_FLAGS} ${QEL_IMAGE_FLAGS})
  endif()
  target_link_libraries(${target} PUBLIC ${L_LINKS})
  # Whoever links a layer may include its headers: the view is passed on upwards.
  target_include_directories(${target} INTERFACE "${view}")
endfunction()
