// Loading config.toml from arbitrary text: toml++ and the mapping onto Config
// must not crash, whatever the document. Each input is written to a file in
// a private directory, which is also the working directory (so no .env is
// read), and the settings' environment variables are cleared first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz.h"

namespace {

std::string dir;
std::string path;

void RemoveFiles() {
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/tarvix-config-fuzz.XXXXXX";
  FUZZ_CHECK(::mkdtemp(name) != nullptr);
  FUZZ_CHECK(::chdir(name) == 0);
  dir = name;
  path = dir + "/config.toml";
  std::atexit(RemoveFiles);
  for (const char* name :
       {"SERVER_ADDRESS", "SERVER_PORT", "JWT_SECRET", "ADMIN_USERNAME", "ADMIN_PASSWORD",
        "MQTT_BROKER", "MQTT_CLIENT_ID", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_TOPIC",
        "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_MAX_OPEN_CONNS"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  auto config = tarvix::config::Load(path);
  if (!config.ok()) FUZZ_CHECK(!config.status().message().empty());
  return 0;
}
