#include "core/uuid.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdint>

#include <boost/uuid/uuid_io.hpp>

namespace dravolumen::core {

std::string uuid_to_string(const Uuid& uuid) { return boost::uuids::to_string(uuid); }

Uuid generate_uuid_v7() {
  Uuid uuid{};
  // getrandom blocks only before the kernel's pool is first seeded, which a running
  // service is long past; a short read is retried.
  std::size_t filled = 0;
  while (filled < 10) {
    const ssize_t n = getrandom(uuid.data + 6 + filled, 10 - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  for (int i = 0; i < 6; ++i) {
    uuid.data[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  }
  uuid.data[6] = static_cast<std::uint8_t>(0x70 | (uuid.data[6] & 0x0f));
  uuid.data[8] = static_cast<std::uint8_t>(0x80 | (uuid.data[8] & 0x3f));
  return uuid;
}

}  // namespace dravolumen::core
