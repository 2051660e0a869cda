# Precompiled headers, for a build tree that compiles everything once (the demo's). Nearly every
# file includes simdjson (through the domain records), fmt and the same standard headers, and
# parsing them is more than half of each file's compile time.
#
# Off by default: ccache does not cache files compiled with a precompiled header (unless told to
# be sloppy about it), and the test and sanitizer trees live on ccache.
option(AMBREL_PCH "Precompile the headers that almost every file includes" OFF)

if(AMBREL_PCH)
  set(AMBREL_PCH_HEADERS
    <simdjson.h> <fmt/format.h>
    <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <unordered_map> <variant> <vector>)

  # One precompiled header for the whole tree, built with the first target that has enough
  # files to use it and reused by the others: compiling it once per target cost more than it
  # saved in the smaller ones. A precompiled header is only used where the macros it depends
  # on are defined as when it was built (-Winvalid-pch tells otherwise), so the two that fmt
  # and simdjson set on the targets linking them are set on every target using it.
  set(AMBREL_PCH_MACROS FMT_SHARED SIMDJSON_THREADS_ENABLED=1)
  set_property(GLOBAL PROPERTY AMBREL_PCH_OWNER "")
  function(ambrel_precompile_in dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(disabled ${t} DISABLE_PRECOMPILE_HEADERS)
      if(disabled OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(LENGTH sources count)
      if(count GREATER_EQUAL 3)
        target_compile_definitions(${t} PRIVATE ${AMBREL_PCH_MACROS})
        get_property(owner GLOBAL PROPERTY AMBREL_PCH_OWNER)
        if(owner)
          target_precompile_headers(${t} REUSE_FROM ${owner})
        else()
          target_precompile_headers(${t} PRIVATE ${AMBREL_PCH_HEADERS})
          set_property(GLOBAL PROPERTY AMBREL_PCH_OWNER ${t})
        endif()
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      ambrel_precompile_in(${sub})
    endforeach()
  endfunction()
  ambrel_precompile_in(${PROJECT_SOURCE_DIR})
endif()
