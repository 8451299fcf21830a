// Built only by the module graph tests (tests/modules/CMakeLists.txt): it
// includes a header of the db module, which only a target that links
// tarvix_db can see.
#include "db/db.h"
