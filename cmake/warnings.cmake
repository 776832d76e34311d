# SPDX-License-Identifier: MIT
# Warnings are errors in every build of the project's own code.
add_library(vexo_warnings INTERFACE)
target_compile_options(vexo_warnings INTERFACE -Wall -Wextra -Werror)
