// Operating-system failures as text: "<description> (os error N)".
#include <cerrno>
#include <cstring>

#include "core/text/text.hpp"

namespace kp::text {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* desc = strerror_r(errnum, buf, sizeof buf);  // GNU form: may return a static string
  return std::string(desc) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace kp::text
