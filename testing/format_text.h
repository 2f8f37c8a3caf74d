// Formats a printf-style format and its arguments into a string, however
// long; shared by the hosts that record what the plug-in prints.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace tolvy_test {

inline std::string format_text(const char *format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace tolvy_test
