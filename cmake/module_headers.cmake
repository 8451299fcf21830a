# tarvix_module_headers(TARGET): the headers of the calling folder reach TARGET
# and the targets that link it as "<folder>/<header>.h", and by no other way.
# The include directory TARGET hands on is a folder of the build tree holding
# one link, <folder> -> the source folder; no include directory names src/ or
# tests/ as a whole. A file that includes a header of a module its target does
# not link therefore fails to compile, so the graph that target_link_libraries
# states is the graph the code has.
function(tarvix_module_headers target)
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${dir}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()
