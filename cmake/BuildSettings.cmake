# Values compiled into the node. A built-in label, mask or address is a
# setting here, never a literal in the code.
set(QVN_KEY_ID_LABEL "QVN-KID1" CACHE STRING "Key-id label, 8 ASCII bytes")
set(QVN_KEY_DERIVATION_PREFIX "QX-KDR-w7-pepr" CACHE STRING "Key-derivation prefix (salt), 14 ASCII bytes")
set(QVN_PASS_MASK_START "0x9B" CACHE STRING "Pass-phrase mask: start value of the current form")
set(QVN_PASS_MASK_OLD_START "0x31" CACHE STRING "Pass-phrase mask: start value of the older form")
set(QVN_PASS_MASK_STEP "0x05" CACHE STRING "Pass-phrase mask: step")
set(QVN_PRODUCT_PAGE "" CACHE STRING "Product page address; empty = the documentation page shipped beside the program")
set(QVN_TUTORIALS_PAGE "" CACHE STRING "Tutorials page address; empty = the documentation page shipped beside the program")

string(LENGTH "${QVN_KEY_ID_LABEL}" _qvn_label_len)
if(NOT _qvn_label_len EQUAL 8)
  message(FATAL_ERROR "QVN_KEY_ID_LABEL must be exactly 8 bytes")
endif()

string(LENGTH "${QVN_KEY_DERIVATION_PREFIX}" _qvn_prefix_len)
if(NOT _qvn_prefix_len EQUAL 14)
  message(FATAL_ERROR "QVN_KEY_DERIVATION_PREFIX must be exactly 14 bytes")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
