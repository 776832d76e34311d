# SPDX-License-Identifier: MIT
# VEXO_SANITIZE=ON: AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first report.
option(VEXO_SANITIZE "Build with ASan and UBSan" OFF)
if(VEXO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
