// What this build of the server is: the version of its source and the commit
// it was built from ("unknown" outside a git checkout; "-dirty" follows it
// when tracked files differed from the commit).
//
// Thread safety: constants, readable from any thread; the texts live as long
// as the process.
#ifndef TARVIX_UTIL_VERSION_H_
#define TARVIX_UTIL_VERSION_H_

namespace tarvix {

extern const char kVersion[];
extern const char kCommit[];

}  // namespace tarvix

#endif  // TARVIX_UTIL_VERSION_H_
