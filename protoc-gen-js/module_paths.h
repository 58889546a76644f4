// Where a proto file's module lives and how another module requires it: the module's file
// name, the require() specifier between two modules (the well-known types come from the
// google-protobuf package), and the binding a required module gets.
#pragma once

#include <string>

namespace jsgen {

// The module's path for a proto file name: ".proto" replaced by "_pb.js", directories and
// letter case kept ("api/Greeter.proto" gives "api/Greeter_pb.js").
std::string ModuleFileName(const std::string& proto_name);

// The require() specifier of `to`'s module as seen from `from`'s module.
std::string RequirePath(const std::string& from, const std::string& to);

// A module-level name for a required file: its path with "_pb" appended, every character
// that cannot be part of an identifier replaced by "_".
std::string ImportAlias(const std::string& proto_name);

}  // namespace jsgen
