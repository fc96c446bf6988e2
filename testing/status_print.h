// How test failures show a status: its name where it has one, and its value. Every
// test that compares statuses includes this (the strict fake's header does), so that
// all of a test program prints them alike.
#pragma once

#include <ostream>

#include "module/platform/efi_types.h"

namespace pei {

// Found through argument-dependent lookup by GoogleTest's printers and by `<<` in
// failure messages.
std::ostream& operator<<(std::ostream& os, EfiStatus status);

}  // namespace pei
