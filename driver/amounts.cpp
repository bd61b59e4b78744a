// amounts.cpp - byte counts as people read them.
#include "driver/amounts.h"

#include <cstdio>

namespace mulvex {

std::string formatAmount(double bytes, const char* suffix) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char text[48];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B%s", bytes < 0 ? 0.0 : bytes, suffix);
    return text;
  }
  int unit = 0;
  bytes /= 1024;
  // 1023.95 would print as 1024.0.
  while (bytes >= 1023.95 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s%s", bytes, units[unit], suffix);
  return text;
}

}  // namespace mulvex
