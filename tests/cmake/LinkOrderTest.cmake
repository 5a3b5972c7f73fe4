# Configures the fixture with the libraries in each order below and checks that the link order
# check lets the layered ones through and stops the others, naming the library and its link.
# Run with -DMODULE=<LinkOrder.cmake> -DWORK=<scratch folder>.
set(cases
  "bottom,middle,top|"
  "middle,bottom,top|middle links bottom, which is not listed before it"
  "bottom,top,middle|top links middle, which is not listed before it"
  "top,middle,bottom|top links middle, which is not listed before it")
set(failures 0)
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 order)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 1)
    list(GET parts 1 expected)
  endif()
  string(REPLACE "," ";" order_list "${order}")
  file(REMOVE_RECURSE ${WORK}/${order})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/link_order -B ${WORK}/${order}
      -DLINK_ORDER_MODULE=${MODULE} "-DORDER=${order_list}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "\n" " " output_line "${output}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "order ${order} should configure, but: ${output}")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "order ${order} configured; expected: ${expected}")
  elseif(NOT output_line MATCHES "${expected}")
    message(SEND_ERROR "order ${order} failed without saying \"${expected}\": ${output}")
  endif()
endforeach()
