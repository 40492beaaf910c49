# What a cross build (cmake/toolchain-aarch64.cmake) needs beyond the toolchain file.

# Libraries that packages link by plain name whose development package cannot be installed for the
# target beside the native one (no Multi-Arch field): the runtime library of the target is there,
# the headers are the native package's. Link the runtime library by its versioned name.
foreach(name yaml-cpp gcrypt zbar secret-1)
  set(_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT TARGET ${name} AND NOT EXISTS ${_dir}/lib${name}.so)
    file(GLOB _found ${_dir}/lib${name}.so.*)
    if(_found)
      list(SORT _found)
      list(GET _found 0 _so)
      add_library(${name} SHARED IMPORTED GLOBAL)
      set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_so})
    else()
      message(WARNING "lib${name} for ${CMAKE_LIBRARY_ARCHITECTURE} not found: scripts/setup --arch arm64")
    endif()
  endif()
endforeach()
