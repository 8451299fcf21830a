// The console's files as built into the binary (the generated files.cc).
//
// Thread safety: the list is constant and may be read from any thread; its
// texts live as long as the process and are never freed.
#ifndef TARVIX_CONSOLE_FILES_H_
#define TARVIX_CONSOLE_FILES_H_

#include <string_view>
#include <vector>

namespace tarvix::console {

struct File {
  std::string_view name;  // e.g. "index.html"
  std::string_view body;
};

// Sorted by name.
const std::vector<File>& Files();

}  // namespace tarvix::console

#endif  // TARVIX_CONSOLE_FILES_H_
