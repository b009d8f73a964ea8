# The agent's tests that use the X display: labelled x11, and holding the
# lock x11_focus because they move the one display's focus and clipboard.
foreach(test IN LISTS stenor_tests_TESTS)
  if(test MATCHES "^(CommandLinePasteX11|DictateOnceX11)\\.")
    set_tests_properties(${test} PROPERTIES LABELS "unit;x11" RESOURCE_LOCK x11_focus)
  endif()
endforeach()
