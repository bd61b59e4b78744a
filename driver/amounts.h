// amounts.h - byte counts as people read them, for the progress view and
// the listing.
#ifndef MULVEX_DRIVER_AMOUNTS_H
#define MULVEX_DRIVER_AMOUNTS_H

#include <string>

namespace mulvex {

// "512 B", "27.8 MiB", "1.2 GiB": whole bytes below 1 KiB, otherwise one
// decimal in the binary unit that keeps the number below 1024; `suffix` is
// appended (e.g. "/s"). Pure.
std::string formatAmount(double bytes, const char* suffix = "");

}  // namespace mulvex

#endif
