// The protobuf constructs that generated modules have no form for (extensions, groups, a
// nested name that a message class already has), refused up front with a message naming
// the construct rather than written into a module that silently drops them.
#pragma once

#include <google/protobuf/descriptor.h>

#include "absl/status/status.h"

namespace jsgen {

absl::Status CheckSupported(const google::protobuf::FileDescriptor* file);

}  // namespace jsgen
