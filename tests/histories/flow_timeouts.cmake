# Run by ctest once the history test's cases are listed: a flow's case runs
# histories for its budget (VD_HISTORY_SECONDS in ctest's environment, as the
# case reads it), then may shrink a failing one for a minute and replay it,
# so its timeout is the budget with the 240 s the default budget gets, and a
# longer budget is never cut short by ctest.
set(history_budget 7)
if(NOT "$ENV{VD_HISTORY_SECONDS}" STREQUAL "")
  # whole seconds, rounded up
  string(REGEX MATCH "^[0-9]+" history_budget "$ENV{VD_HISTORY_SECONDS}")
  if(history_budget STREQUAL "")
    set(history_budget 0)
  endif()
  math(EXPR history_budget "${history_budget} + 1")
endif()
math(EXPR history_timeout "240 + ${history_budget}")
foreach(history_case IN LISTS history_test_TESTS)
  if(history_case MATCHES "Flows/Histories\\.")
    set_tests_properties("${history_case}" PROPERTIES TIMEOUT ${history_timeout})
  endif()
endforeach()
