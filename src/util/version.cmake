# Writes OUTPUT, the definitions of util/version.h, for VERSION and the commit
# of SOURCE_DIR; run at every build, it rewrites the file only when the text
# changes, so an unchanged commit rebuilds nothing.
set(commit unknown)
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(NOT failed AND head)
  set(commit ${head})
  execute_process(COMMAND git -C ${SOURCE_DIR} diff --quiet HEAD --
                  RESULT_VARIABLE changed ERROR_QUIET)
  if(changed)
    set(commit ${commit}-dirty)
  endif()
endif()
string(CONFIGURE [=[
#include "util/version.h"

namespace tarvix {

const char kVersion[] = "@VERSION@";
const char kCommit[] = "@commit@";

}  // namespace tarvix
]=] text @ONLY)
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
