// The service wrapper module "index.js": for each service of a proto file an object whose
// properties are its RPCs, each an async function that dials the orbel through the dial
// module and performs the call, plus a re-export of the file's message classes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/descriptor.h"

namespace orbelgen {

// One RPC.
struct MethodInfo {
  std::string Name;           // as declared
  bool ClientStream = false;  // the request is a stream
  bool ServerStream = false;  // the response is a stream
};

// Everything the module is made from.
struct indexInfo {
  // The proto's base name, also the name of the directory that holds the module.
  std::string Name;
  // The proto's file name without ".proto", letter case kept: protoc and the plug-in name
  // the message and service modules after it, and on a case-sensitive file system the
  // imports must match exactly.
  std::string ModuleStem;
  // Top-level messages in declaration order; nested messages, enums and imported types
  // are left out.
  std::vector<std::string> MessageTypes;
  // Top-level enums in declaration order: exported after the messages, so that a page can
  // name an enum's values without reaching into the message module.
  std::vector<std::string> EnumTypes;
  // Service name -> its methods in declaration order.
  std::map<std::string, std::vector<MethodInfo>> Services;

  // MessageTypes joined with ", ".
  std::string AllMessageType() const;
};

// The client method's name for an RPC: the first character lower-cased, the rest kept.
// Named by the contract, though it lowers only that one character.
std::string ToLower(std::string_view name);

// The quoted import specifier of a module that protoc wrote beside the wrapper, such as
// "./Name_pb.js" for the suffix "_pb.js". The stem comes from a file name, which may hold
// any character.
std::string ModuleRequest(const indexInfo& info, std::string_view suffix);

// Collects the module's inputs from a parsed proto file.
indexInfo NewIndexInfo(const google::protobuf::FileDescriptor& file);

// The module's text.
std::string RenderLibIndex(const indexInfo& info);

}  // namespace orbelgen
