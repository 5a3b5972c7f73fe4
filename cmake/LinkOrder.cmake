# orvanta_check_link_order(LIBRARIES...): the libraries are given in layer order, and each may link
# only those given before it. A library linking one given after it turns the layering upside down
# (and, for static libraries, links only by luck of the order the linker meets them), so
# configuring stops and names both. Links to targets outside the list (Qt, system libraries) are
# not the layering's concern.
function(orvanta_check_link_order)
  set(before)
  foreach(library ${ARGN})
    get_target_property(links ${library} LINK_LIBRARIES)
    if(links)
      foreach(link ${links})
        if(link IN_LIST ARGN AND NOT link IN_LIST before)
          message(FATAL_ERROR
            "${library} links ${link}, which is not listed before it: each library may link only those listed before it")
        endif()
      endforeach()
    endif()
    list(APPEND before ${library})
  endforeach()
endfunction()
